#pragma once
// A peripheral's register map as a table of datasheet names. A register the
// chip has but the model leaves out is listed too, so that the bus can tell an
// access to it (reads 0, reported once) from one where there is no register
// at all (a bus fault).
#include <cstdint>
#include <span>
#include <string>

#include "sonvel/sim/peripheral.hpp"

namespace sonvel::sim::registers {

struct Entry {
  std::uint32_t offset;  // of the word, from the peripheral's base
  const char* name;
  bool modelled;
};

inline const Entry* find(std::span<const Entry> table, std::uint32_t offset) {
  for (const Entry& entry : table) {
    if (entry.offset == offset) return &entry;
  }
  return nullptr;
}

// What an access to `entry` (nullptr: none at the address) amounts to before
// the model looks at the register itself.
inline Access access_to(const Entry* entry) {
  if (entry == nullptr) return Access::NoRegister;
  return entry->modelled ? Access::Ok : Access::Unmodelled;
}

inline std::string name_of(const Entry* entry) {
  return entry == nullptr ? std::string() : std::string(entry->name);
}

}  // namespace sonvel::sim::registers
