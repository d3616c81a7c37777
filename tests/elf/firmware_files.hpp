#pragma once
// The build outputs under test, read once per test program. A missing file
// fails every test that needs it with the fix in the message.
#include <gtest/gtest.h>

#include <string>

#include "sonvel/sim/elf.hpp"

namespace sonvel::sim {

inline std::string firmware_path(const std::string& file) { return std::string(SONVEL_FIRMWARE_DIR) + "/" + file; }

// A build output as read, or why it could not be (then `image` is empty).
struct FirmwareFile {
  ElfImage image;
  std::string error;
  bool ok() const { return error.empty(); }
};

inline FirmwareFile read_firmware_file(const std::string& file, ElfKind kind) {
  FirmwareFile read;
  try {
    read.image = ElfImage::load(firmware_path(file), kind);
  } catch (const ElfError& e) {
    read.error = e.what();
  }
  return read;
}

inline const FirmwareFile& firmware_file(const std::string& name) {
  static const FirmwareFile image = read_firmware_file("sonvel.elf", ElfKind::Executable);
  static const FirmwareFile module = read_firmware_file("sonvel.o", ElfKind::Object);
  return name == "sonvel.elf" ? image : module;
}

// For use in SetUp(): stops the test when the file could not be read.
#define SONVEL_REQUIRE_FIRMWARE_FILE(file)                                                         \
  ASSERT_TRUE((file).ok()) << (file).error                                                         \
                           << "\nBuild the firmware first: make firmware (or cmake --preset firmware" \
                              " && cmake --build --preset firmware); tests read " SONVEL_FIRMWARE_DIR

// The one symbol called `name` (raw or demangled base name); fails the test
// when there is none or more than one.
inline ElfSymbol unique_symbol(const ElfImage& file, const std::string& name) {
  const auto found = file.named(name);
  EXPECT_EQ(found.size(), 1u) << "symbol " << name << " should exist exactly once";
  return found.empty() ? ElfSymbol{} : *found.front();
}

}  // namespace sonvel::sim
