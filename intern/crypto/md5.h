#pragma once
// MD5, for the older HTTP-style digest logins some devices still ask for; never for anything
// that must resist forgery. The platform's implementation (OpenSSL, BCrypt).
#include <string>
#include <string_view>

namespace lumarest::crypto {

// 16 raw bytes.
std::string Md5(std::string_view bytes);
// The digest as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace lumarest::crypto
