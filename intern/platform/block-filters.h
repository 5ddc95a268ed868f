#pragma once
// Outbound IPv6 block filters of the host's filtering platform, held in one dynamic session of
// this program: closing the session (or the process ending) removes its sublayer and every
// filter in it. Linux keeps the session as a state file of this process, which the simulated
// netsh lists and tests read; it is deleted when the session closes.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform {

inline constexpr const char* kBlockFilterNamePrefix = "Lumarest Route IPv6 Block ";

class BlockFilters {
 public:
  virtual ~BlockFilters() = default;
  // A filter blocking outbound IPv6 connections to the network (16 bytes, masked) with the
  // display name given; the filter's ID.
  virtual common::Result<std::uint64_t> AddBlock(const std::array<std::uint8_t, 16>& network, int bits,
                                                 const std::string& name) = 0;
  virtual common::Status Delete(std::uint64_t id) = 0;
};

// Opens the session and adds the program's sublayer.
common::Result<std::unique_ptr<BlockFilters>> OpenBlockFilters();

// Linux: the folder of the sessions' state files (beside the simulated host's state when one is
// set up, else in the temporary folder) and this process's file in it.
std::string BlockFiltersStateDir();
std::string BlockFiltersStateFile();

}  // namespace lumarest::platform
