// make flash at a desk without a board: an unknown FLASHER is refused before
// anything is built, and a missing board says how to plug it in and how to get
// access to it as a user other than root.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

const std::string kSource = SONVEL_SOURCE_DIR;

// make help names every target a person reaches for, without building anything.
TEST(MakeHelp, ListsTheTargets) {
  const std::string out = temp_path("help.out");
  EXPECT_EQ(shell("make -s -C " + kSource + " help >" + out + " 2>&1"), 0);
  const std::string text = slurp(out);
  for (const char* target : {"make run ", "make test ", "make debug ", "make flash ", "make bench ", "make install "})
    EXPECT_NE(text.find(target), std::string::npos) << target << " in\n" << text;
}

TEST(Flash, UnknownFlasherIsOneLineAndExitsNonZero) {
  for (const std::string flasher : {"bogus", "'lm4flash openocd'", "''"}) {
    const std::string err = temp_path("flash_err");
    const int status = shell("make -s -C " + kSource + " flash FLASHER=" + flasher + " 2>" + err + " >/dev/null");
    const std::string text = slurp(err);
    EXPECT_NE(status, 0) << flasher;
    EXPECT_NE(text.find("unknown FLASHER"), std::string::npos) << text;
    EXPECT_NE(text.find("(use lm4flash or openocd)"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(Flash, NoBoardSaysToPlugTheDebugPortAndHowToGetAccess) {
  const std::string empty_usb = temp_path("usb");
  std::filesystem::create_directories(empty_usb);
  const std::string err = temp_path("flash_err");
  const std::string elf = firmware_elf(), bin = elf.substr(0, elf.size() - 4) + ".bin";
  if (!std::ifstream(bin)) GTEST_SKIP() << bin << " is missing: build it first (make firmware)";
  const int status = shell("cd " + kSource + " && SONVEL_USB_DEVICES=" + empty_usb + " scripts/flash lm4flash " +
                           elf + " " + bin + " 2>" + err + " >/dev/null");
  const std::string text = slurp(err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text.rfind("make flash: no LaunchPad on USB (no device 1cbe:00fd).\n", 0), 0u) << text;
  for (const char* advice : {"debug USB port", "DEBUG", "plugdev", "udevadm", "usermod -aG plugdev"})
    EXPECT_NE(text.find(advice), std::string::npos) << advice << " in\n" << text;
}

}  // namespace
}  // namespace sonvel::cli_test
