#pragma once
// Running sonvel-sim on the shipped image from a test, and reading what it wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sonvel::cli_test {

inline std::string sim_binary() { return SONVEL_SIM_BINARY; }
inline std::string firmware_elf() { return SONVEL_FIRMWARE_ELF; }

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ctest runs each test in its own process, several at once: names carry the pid.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "sonvel_cli_" + std::to_string(::getpid()) + "_" + name;
}

// Runs a shell command; its exit status, or -1 when it did not exit.
inline int shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

inline bool have(const std::string& program) { return shell("command -v " + program + " >/dev/null 2>&1") == 0; }

// sonvel-sim with `args` (shell words) and the shipped image, stdin from /dev/null.
inline Result run_sim(const std::string& args) {
  const std::string out = temp_path("stdout"), err = temp_path("stderr");
  Result r;
  r.status = shell(sim_binary() + " " + args + " " + firmware_elf() + " >" + out + " 2>" + err + " </dev/null");
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace sonvel::cli_test

// Every test here runs the shipped image.
#define SONVEL_NEED_FIRMWARE()                                                                       \
  do {                                                                                               \
    if (!std::ifstream(::sonvel::cli_test::firmware_elf()))                                          \
      GTEST_SKIP() << ::sonvel::cli_test::firmware_elf() << " is missing: build it first (make firmware)"; \
  } while (0)
