#pragma once
// Running sonvel-sim on the shipped image from a test, and reading what it wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sonvel::cli_test {

inline std::string sim_binary() { return SONVEL_SIM_BINARY; }
inline std::string firmware_elf() { return SONVEL_FIRMWARE_ELF; }
inline std::string test_image(const std::string& stem) { return std::string(SONVEL_TEST_IMAGES) + "/" + stem + ".elf"; }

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

// sonvel-sim started in the background with `args` (no shell), standard
// input from /dev/null, standard output and error into files.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& name)
      : out_(temp_path(name + ".out")), err_(temp_path(name + ".err")) {
    std::vector<std::string> text{sim_binary()};
    text.insert(text.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : text) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Its exit status once it ends (-1 if it did not exit by itself).
  int wait() {
    int raw = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Waits up to `seconds` for `path` to exist (a link the simulator makes).
inline bool wait_for_path(const std::string& path, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  struct stat st {};
  while (::lstat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace sonvel::cli_test

// Every test here runs the shipped image.
#define SONVEL_NEED_FIRMWARE()                                                                       \
  do {                                                                                               \
    if (!std::ifstream(::sonvel::cli_test::firmware_elf()))                                          \
      GTEST_SKIP() << ::sonvel::cli_test::firmware_elf() << " is missing: build it first (make firmware)"; \
  } while (0)
