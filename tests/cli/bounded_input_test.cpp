// Every source of input while the board runs (control lines from a FIFO or
// standard input, bytes typed on the console's pty) is bounded in memory and
// never holds off a stop signal, whatever its writer does: a writer faster
// than the board is held back, as a real slow reader would hold it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.hpp"

namespace sonvel::cli_test {
namespace {

// A board's run holds a few MiB; a source read without bound grew by
// hundreds of MiB a second. Under AddressSanitizer, freed memory waits in its
// quarantine (256 MiB) before it is used again, so the figure says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundedRssKiB = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kBoundedRssKiB = 1024 * 1024;
#else
constexpr long kBoundedRssKiB = 64 * 1024;
#endif
#else
constexpr long kBoundedRssKiB = 64 * 1024;
#endif

struct Ended {
  int status = -1;  // -1: it had to be killed
  long max_rss_kib = 0;
};

// Waits up to `seconds` for `pid`, then kills it; its status and peak memory.
Ended wait_bounded(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int raw = 0;
    rusage usage{};
    if (::wait4(pid, &raw, WNOHANG, &usage) == pid)
      return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, usage.ru_maxrss};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &raw, 0, &usage);
      return {-1, usage.ru_maxrss};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A shell writing into `path` for as long as the test needs it, in its own group.
class Writer {
 public:
  Writer(const std::string& script, const std::string& path)
      : pid_(test_support::spawn({"sh", "-c", "exec >" + path + "; " + script}, {.own_process_group = true})) {}
  ~Writer() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

std::string fresh_fifo(const std::string& name) {
  const std::string fifo = temp_path(name);
  std::remove(fifo.c_str());  // an earlier process of the same pid may have left it
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  return fifo;
}

// sonvel-sim on the shipped image with `args`, standard input from `stdin_path`.
pid_t start_sim(std::vector<std::string> args, const std::string& name, const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> argv{sim_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(firmware_elf());
  return test_support::spawn(argv, {.stdin_path = stdin_path, .stderr_path = temp_path(name + ".err")});
}

double simulated_seconds(const std::string& err) { return number_in(err, R"(([0-9.]+) s simulated in)"); }

// A flood of valid lines, with or without a long delay in front (which keeps
// every later line waiting), through a FIFO or standard input: the run reaches
// its --time, in bounded memory.
TEST(BoundedInput, AControlFloodNeitherStallsTheRunNorGrowsItsMemory) {
  SONVEL_NEED_FIRMWARE();
  struct Case {
    const char* name;
    const char* script;
    bool on_stdin;
  };
  const Case cases[] = {
      {"flood", "yes 'set target=35cm'", false},
      {"delayed", "echo 'delay 1000s'; yes 'set target=45cm'", false},
      {"stdin_flood", "yes 'set target=35cm'", true},
      {"stdin_delayed", "echo 'delay 1000s'; yes 'set target=45cm'", true},
      // Each typed text takes 6.25 ms on the wire at 9600 baud: the lines
      // after it wait for it, not in the UART's sender.
      {"type_flood", "yes 'type \"hello\\r\"'", false},
  };
  for (const Case& c : cases) {
    const std::string fifo = fresh_fifo(std::string(c.name) + ".fifo");
    Writer writer(c.script, fifo);
    const pid_t sim = c.on_stdin
                          ? start_sim({"--fast", "--time", "60", "--console", "/dev/null", "--control", "-"}, c.name, fifo)
                          : start_sim({"--fast", "--time", "60", "--console", "/dev/null", "--control", fifo}, c.name);
    const Ended ended = wait_bounded(sim, 60);
    const std::string err = slurp(temp_path(std::string(c.name) + ".err"));
    EXPECT_EQ(ended.status, 0) << c.name << ": " << err;
    EXPECT_NE(err.find("60.000 s simulated"), std::string::npos) << c.name << ": " << err;
    EXPECT_LT(ended.max_rss_kib, kBoundedRssKiB) << c.name;
  }
}

// SIGTERM (and Ctrl-C's SIGINT) end a run at once while lines keep coming.
TEST(BoundedInput, AStopSignalEndsTheRunDuringAFlood) {
  SONVEL_NEED_FIRMWARE();
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string name = "signal" + std::to_string(signal);
    const std::string fifo = fresh_fifo(name + ".fifo");
    Writer writer("yes 'set target=35cm'", fifo);
    const pid_t sim = start_sim({"--fast", "--console", "/dev/null", "--control", fifo}, name);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(sim, signal);
    const Ended ended = wait_bounded(sim, 20);
    const std::string err = slurp(temp_path(name + ".err"));
    EXPECT_EQ(ended.status, 0) << err;
    EXPECT_NE(err.find(signal == SIGTERM ? "stopped: terminated" : "stopped: interrupted"), std::string::npos) << err;
  }
}

// Control lines a person writes into a FIFO as the board runs take effect at
// the simulated time of their wall-clock moment: without a terminal and
// without --fast the run is paced, so simulated time never runs ahead of the
// wall clock (on a loaded machine it may fall behind).
TEST(BoundedInput, AControlFifoIsPacedToTheWallClock) {
  SONVEL_NEED_FIRMWARE();
  const std::string fifo = fresh_fifo("paced.fifo");
  const auto started = std::chrono::steady_clock::now();
  const pid_t sim = start_sim({"--console", "/dev/null", "--control", fifo}, "paced");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(sim, SIGTERM);
  const Ended ended = wait_bounded(sim, 20);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string err = slurp(temp_path("paced.err"));
  EXPECT_EQ(ended.status, 0) << err;
  const double simulated = simulated_seconds(err);
  EXPECT_GT(simulated, 0.0) << err;
  EXPECT_LE(simulated, wall) << err;
}

// Bytes typed on the console's pty reach UART1's RX pin no faster than a
// 9600-baud line carries them (960 bytes a simulated second); what the board
// has not taken waits in the pty, whose writer is held back, not in memory.
TEST(BoundedInput, TypingIntoThePtyIsHeldToTheLinesBaud) {
  SONVEL_NEED_FIRMWARE();
  const std::string link = temp_path("typed.link");
  const pid_t sim = start_sim({"--fast", "--console", "pty:" + link}, "typed");
  ASSERT_TRUE(wait_for_path(link));
  const int pty = ::open(link.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(pty, 0);
  const std::string block(64 * 1024, 'x');
  std::uint64_t accepted = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::write(pty, block.data(), block.size());
    if (n > 0) accepted += static_cast<std::uint64_t>(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(sim, SIGTERM);
  const Ended ended = wait_bounded(sim, 20);
  ::close(pty);
  const std::string err = slurp(temp_path("typed.err"));
  EXPECT_EQ(ended.status, 0) << err;
  EXPECT_LT(ended.max_rss_kib, kBoundedRssKiB);
  const double simulated = simulated_seconds(err);
  ASSERT_GT(simulated, 0.0) << err;
  // What the line carried, and what the pty itself holds (a few pages).
  EXPECT_LE(accepted, static_cast<std::uint64_t>(960 * simulated) + 256 * 1024) << err;
}

}  // namespace
}  // namespace sonvel::cli_test
