#pragma once
// JSON text written straight into one buffer, in the form the tree's serializer gives it
// (no spaces, texts that are not UTF-8 sent with replacement characters).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumarest::rpcclient::jsontext {

void AppendString(std::string& out, std::string_view s);
// A finite real.
void AppendReal(std::string& out, double v);

template <typename I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

}  // namespace lumarest::rpcclient::jsontext
