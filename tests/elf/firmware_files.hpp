#pragma once
// The build outputs under test, read once per test program. A missing file
// fails every test that needs it with the fix in the message.
#include <gtest/gtest.h>

#include <string>

#include "elf_file.hpp"

namespace sonvel::elf {

inline std::string firmware_path(const std::string& file) { return std::string(SONVEL_FIRMWARE_DIR) + "/" + file; }

inline const File& firmware_file(const std::string& name) {
  static const File image(firmware_path("sonvel.elf"));
  static const File module(firmware_path("sonvel.o"));
  return name == "sonvel.elf" ? image : module;
}

// For use in SetUp(): stops the test when the file could not be read.
#define SONVEL_REQUIRE_FIRMWARE_FILE(file)                                                         \
  ASSERT_TRUE((file).ok()) << (file).error()                                                       \
                           << "\nBuild the firmware first: make firmware (or cmake --preset firmware" \
                              " && cmake --build --preset firmware); tests read " SONVEL_FIRMWARE_DIR

// The one symbol called `name` (raw or demangled base name); fails the test
// when there is none or more than one.
inline Symbol unique_symbol(const File& file, const std::string& name) {
  const auto found = file.symbols_named(name);
  EXPECT_EQ(found.size(), 1u) << "symbol " << name << " should exist exactly once";
  return found.empty() ? Symbol{} : found.front();
}

}  // namespace sonvel::elf
