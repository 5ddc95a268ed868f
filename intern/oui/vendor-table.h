#pragma once
// A compiled-in prefix-to-organization table, generated at build time from the IEEE MA-L listing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumarest::oui {

struct Table {
  const char* blob;  // every name, back to back (UTF-8)
  std::size_t blobSize;
  const std::uint32_t* prefixes;  // 24-bit prefixes, ascending, no repeats
  const std::uint32_t* offsets;   // name i is blob[offsets[i], offsets[i] + lengths[i])
  const std::uint8_t* lengths;
  std::size_t size;
};

// The registry snapshot built into this program.
extern const Table kRegistryTable;

// The organization of a key of six hex digits (either case); nothing for any other key.
std::optional<std::string_view> FindVendor(const Table& table, std::string_view key);

}  // namespace lumarest::oui
