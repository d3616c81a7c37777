#pragma once
// Paths of the test images assembled by the test build and of the CLI binary.
#include <string>

namespace sonvel::sim::test {

inline std::string image(const std::string& stem) { return std::string(SONVEL_TEST_IMAGES) + "/" + stem + ".elf"; }
inline std::string sim_binary() { return SONVEL_SIM_BINARY; }
inline std::string firmware_elf() { return SONVEL_FIRMWARE_ELF; }

}  // namespace sonvel::sim::test
