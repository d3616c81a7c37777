#pragma once
// Addresses and register values as the simulator prints them: 0x and eight digits.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sonvel::sim {

inline std::string hex32(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

}  // namespace sonvel::sim
