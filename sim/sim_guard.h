// The guard pattern shared by host worlds and scratch worlds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr std::size_t kGuardBytes = 64;

// Varies with the position, so a shifted copy of guard bytes still shows.
inline uint8_t GuardByte(std::size_t offset) {
  return static_cast<uint8_t>(0xA5u ^ (static_cast<unsigned>(offset) * 0x3Bu));
}

}  // namespace sim
