#pragma once
// A simulator process with its debug server on a free port, and gdb-multiarch
// in batch mode against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"

namespace sonvel::gdb_test {

using test_support::slurp;

inline std::string firmware_elf() { return SONVEL_FIRMWARE_ELF; }
inline std::string test_image(const std::string& stem) { return std::string(SONVEL_TEST_IMAGES) + "/" + stem + ".elf"; }


// ctest runs tests in parallel processes: names carry the pid.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "sonvel_gdb_" + std::to_string(::getpid()) + "_" + name;
}

// Starts `argv` with stdout and stderr to files; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  return test_support::spawn(argv, {.stdout_path = out, .stderr_path = err, .own_process_group = true});
}

// Waits for `pid` up to `timeout`; kills it after that. Its exit status, or -1.
inline int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// sonvel-sim with its debug server on 127.0.0.1, port chosen by the system
// and read back from the line the simulator prints.
struct Simulator {
  pid_t pid = -1;
  unsigned port = 0;
  std::string err_path, console_path;

  Simulator(const std::string& image, std::vector<std::string> args, const std::string& tag) {
    err_path = temp_path(tag + "_sim.err");
    console_path = temp_path(tag + "_console");
    std::vector<std::string> argv = {SONVEL_SIM_BINARY, "--fast", "--gdb", "0", "--console", console_path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(image);
    pid = spawn(argv, temp_path(tag + "_sim.out"), err_path);
    static const std::regex listening("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::smatch m;
      const std::string err = slurp(err_path);
      if (std::regex_search(err, m, listening)) port = static_cast<unsigned>(std::stoul(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Simulator() {
    if (pid > 0) wait_for(pid, std::chrono::milliseconds(0));
  }
  // The exit status once it ends (within `timeout`), -1 if it had to be killed.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const int status = wait_for(pid, timeout);
    pid = -1;
    return status;
  }
  std::string stderr_text() const { return slurp(err_path); }
  std::string console() const { return slurp(console_path); }
};

// gdb-multiarch -batch -nx IMAGE -ex "target remote ..." -ex COMMAND...; with
// `interrupt_after`, SIGINT (Ctrl-C) reaches gdb that long after it started.
inline std::string run_gdb(const std::string& image, unsigned port, const std::vector<std::string>& commands,
                           std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0),
                           const std::string& tag = "gdb") {
  std::vector<std::string> argv = {"gdb-multiarch", "-batch", "-nx", image, "-ex",
                                   "target remote 127.0.0.1:" + std::to_string(port)};
  for (const std::string& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  const std::string out = temp_path(tag + "_gdb.out");
  const pid_t pid = spawn(argv, out, out + ".err");
  if (interrupt_after.count() > 0) {
    std::this_thread::sleep_for(interrupt_after);
    ::kill(pid, SIGINT);
  }
  wait_for(pid, std::chrono::seconds(60));
  return slurp(out) + slurp(out + ".err");
}

// The number printed for the first `$N = value` whose name matches.
inline long long printed_value(const std::string& output, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(pattern))) return -1;
  return std::stoll(m[1]);
}

}  // namespace sonvel::gdb_test
