// The command-line pass: whole runs of sonvel-sim on mutated images, scenes,
// options and stop-signal timings, each checked against the exit contract:
//   0 ended by time or signal, every output written whole; 1 the firmware
//   stopped; 2 bad input, in one printable line; 3 an expectation unmet;
//   4 an output could not be written, with its own line.
// Never a crash, never killed by a signal it was sent, never longer than the
// time allowed.
//   sonvel-cli-fuzz --sim SONVEL_SIM --work DIR [--cases N] [--seed S] IMAGE...
// The first IMAGE should be the shipped firmware (scenes and signals use it).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as empty, so in main() an output that was never written fails
// the checks on its content.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string slurp(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// SIGINT (2) and SIGTERM (15) caught, from the process's SigCgt mask.
bool catches_stop_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // The hexadecimal mask follows the seven characters of "SigCgt:"; stoull skips the white space
    // between.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)));
  }
  return false;
}

// What one simulator run left behind. Look at hung first, then exited, because status means an
// exit code or a signal number depending on them.
struct Run {
  std::chrono::microseconds handlers_after{0};  // from fork to the handlers in place
  bool exited = false;
  int status = -1;       // exit status, or the signal that killed it
  bool hung = false;
  std::string err;
};

struct Config {
  std::string sim, work;
  std::vector<std::string> images;
  unsigned long cases = 100, seed = 1;
};

// Runs the simulator; when `signal_after` is set, sends `signal` that long
// after the process has started (its exec seen in /proc).
Run run(const Config& config, const std::vector<std::string>& args, std::chrono::milliseconds signal_after = {},
        int signal = 0) {
  const std::string err_path = config.work + "/stderr";
  std::vector<std::string> argv{config.sim};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = sonvel::test_support::spawn(argv, {.stderr_path = err_path, .default_stop_signals = true});
  Run r;
  if (signal != 0) {
    // From the moment the simulator catches the signals (SigCgt in its
    // status): before that only the dynamic loader has run, whose time this
    // program cannot shorten, and an exec not yet done would hit this
    // program's fork of itself.
    const auto forked = Clock::now();
    const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
    // The exe link in /proc holds a resolved absolute path, so the configured path must be
    // resolved as well or the two would never compare equal.
    const std::filesystem::path sim = std::filesystem::canonical(config.sim);
    std::error_code error;
    // The link is compared first, so the signal mask counts only once the simulator itself is
    // running. A link that cannot be read gives an empty path and the loop goes on. After 5 s the
    // signal is sent regardless, and the checks on the run decide.
    while (Clock::now() - forked < std::chrono::seconds(5) &&
           (std::filesystem::read_symlink(exe, error) != sim || !catches_stop_signals(pid)))
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    r.handlers_after = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - forked);
    // The delay counts from the moment the handlers were seen. The child has not been waited for
    // yet, so its pid cannot have passed to another process.
    std::this_thread::sleep_for(signal_after);
    ::kill(pid, signal);
  }
  int raw = 0;
  // The 30 s start after any signal has been sent, so the start-up wait and the signal delay do
  // not shorten them.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // With WNOHANG, waitpid() returns 0 while the child still runs. Polling like this lets the loop
  // watch the deadline, which a blocking wait could not do.
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      // The killed child is reaped first so that it does not stay a zombie. Its status then shows
      // SIGKILL, and this flag tells that apart from a simulator that died by itself.
      r.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.exited = WIFEXITED(raw);
  r.status = r.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
  r.err = slurp(err_path);
  return r;
}

// Produces the mutated inputs. All draws come from one random engine, so adding, removing or
// reordering a pick() changes the cases that follow for a given seed.
class Mutator {
 public:
  explicit Mutator(unsigned long seed) : random_(static_cast<std::mt19937::result_type>(seed)) {}
  // Gives 0 to n - 1. For n = 0 it gives 0, because n - 1 would wrap round to the largest value.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <typename T, std::size_t N>
  const T& one_of(const T (&items)[N]) {
    return items[pick(N)];
  }

  // An image with a few words or bytes changed where they matter most: the
  // ELF header, the program headers, the vector table, or anywhere.
  Bytes image(Bytes bytes) {
    static constexpr std::uint32_t kWords[] = {0, 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFF0, 0xFFFFFFFF, 0x20000000,
                                               0x20008000, 0x20008004, 0x00040000, 0xE0001001, 0xFFFF0001,
                                               0xA6A60001, 0x40000001, 0x00000100, 0x00001000};
    const unsigned changes = 1 + static_cast<unsigned>(pick(3));
    // The size limit keeps every choice inside the image: the last table word starts at 0x1000 + 4
    // * 63 = 0x10FC and ends before 0x1100. A smaller image gets no change here and can only be
    // cut short below.
    for (unsigned c = 0; c < changes && bytes.size() > 0x1100; ++c) {
      std::size_t at = 0;
      switch (pick(4)) {
        case 0: at = pick(52); break;                // ELF header
        // The 32-bit ELF header is 52 bytes long, so with the program headers directly behind it
        // these 64 bytes cover the first two of 32 bytes each.
        case 1: at = 52 + pick(64); break;           // program headers
        case 2: at = 0x1000 + 4 * pick(64); break;   // the vector table (the test images and the firmware)
        default: at = pick(bytes.size() - 4); break;
      }
      at = std::min(at, bytes.size() - 4);
      if (pick(2) == 0) {
        const std::uint32_t v = one_of(kWords);
        // Stored low byte first, as the image is little-endian: 0x20008000 becomes 00 80 00 20.
        for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      } else {
        // Flips exactly one bit, a smaller change than the whole words above.
        bytes[at] ^= static_cast<std::uint8_t>(1u << pick(8));
      }
    }
    // One image in ten is cut short. The new size is below the old one and may be 0, so empty
    // files are tried too.
    if (pick(10) == 0) bytes.resize(pick(bytes.size()));
    return bytes;
  }

  // Builds one to four "time:target" entries from lists that mix ordinary values with malformed
  // ones. A comma or now and then a newline separates them, and about one entry in twelve lacks
  // its colon.
  std::string scene() {
    static const char* kTimes[] = {"0s", "0", "1.5", "250ms", "1500us", "8455411787us", "8455411.787ms", "1e6s",
                                   "1000001", "-1s", "nan", "inf", "0x10", "", " 2 s", "999999.9999999999995",
                                   "18446744073709551616us", "5min"};
    static const char* kTargets[] = {"35cm", "14in", "1.5m", "20mm", "none", "silent", "0cm", "2000m", "-3cm",
                                     "nan", "1e308m", "", "far", "35 cm", "\x1b[2J", "0.0001mm"};
    std::string text;
    const unsigned entries = 1 + static_cast<unsigned>(pick(4));
    for (unsigned e = 0; e < entries; ++e) {
      if (e != 0) text += pick(5) == 0 ? "\n" : ",";
      text += std::string(one_of(kTimes)) + (pick(12) == 0 ? "" : ":") + one_of(kTargets);
    }
    // One scene in eight gets a random byte. The + 1 lets it land after the last character as
    // well.
    if (pick(8) == 0) text.insert(pick(text.size() + 1), 1, static_cast<char>(pick(256)));
    return text;
  }

  // Draws one to three options, some of them misspelt or unknown. A name and its value are drawn
  // independently, so most pairs do not fit together.
  std::vector<std::string> options() {
    static const char* kNames[] = {"--time", "--temperature", "--sensor-fault", "--fault", "--scene", "--timeout",
                                   "--expect-line", "--expect-text", "--fail-text", "--realtime", "--tiem",
                                   "--bogus", "--report", "--vcd", "-", "--"};
    static const char* kValues[] = {"0.05", "20", "-40", "85", "86", "1e308", "-300", "nan", "inf", "",
                                    "none", "silent", "glitch", "no-crystal", "20000000", "1e20",
                                    "250ms", "0.1s", "x\ny", "\x1b[2J", "demo", "/dev/zero", "CM_4: 3"};
    std::vector<std::string> args{"--fast"};
    const unsigned n = 1 + static_cast<unsigned>(pick(3));
    for (unsigned i = 0; i < n; ++i) {
      std::string name = one_of(kNames);
      // Output options take their path from two fixed choices. A general value such as "demo"
      // would name a file in the current directory, while the path in a missing directory provokes
      // the output error, status 4.
      if (name == "--report" || name == "--vcd") {
        args.push_back(name);
        args.push_back(pick(2) ? "/dev/null" : "/nonexistent/out");
        continue;
      }
      if (pick(4) == 0) {
        args.push_back(name + "=" + one_of(kValues));
      } else {
        args.push_back(name);
        // One time in eight the value is left out, so the next argument stands where the value
        // belongs.
        if (pick(8) != 0) args.push_back(one_of(kValues));
      }
    }
    return args;
  }

 private:
  std::mt19937 random_;
};

// Requires exactly one newline, at the very end: "bad\n" passes, "a\nb\n" does not. Bytes from
// 0x80 up fail whether char is signed or not, being either negative or above the range.
bool one_printable_line(const std::string& text) {
  if (text.empty() || text.back() != '\n' || std::count(text.begin(), text.end(), '\n') != 1) return false;
  return std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= 0x20 && c < 0x7F; });
}

struct Tally {
  std::map<std::string, unsigned long> cases;
  std::map<std::string, std::map<int, unsigned long>> statuses;
  std::vector<std::string> broken;
  std::chrono::microseconds slowest_start{0};  // fork to signal handlers, the longest seen
};

// Records one run and at most one problem for it. The order of the tests matters: a hung run was
// ended by SIGKILL and would otherwise be reported as killed by a signal, and a status is compared
// only when there was a real exit.
void check(Tally& tally, const std::string& kind, const std::string& what, const Run& r,
           const std::vector<int>& allowed) {
  ++tally.cases[kind];
  std::string problem;
  if (r.hung) {
    problem = "did not end within 30 s";
  } else if (!r.exited) {
    problem = "killed by signal " + std::to_string(r.status);
  } else if (std::find(allowed.begin(), allowed.end(), r.status) == allowed.end()) {
    problem = "exit status " + std::to_string(r.status);
  } else if (r.status == 2 && !one_printable_line(r.err)) {
    problem = "bad input not told in one printable line";
  }
  // Statuses that are not allowed are counted too, so the summary shows what happened, not just
  // what passed.
  if (r.exited) ++tally.statuses[kind][r.status];
  if (!problem.empty()) tally.broken.push_back(kind + ": " + problem + ": " + what + "\n    " + r.err);
}

// Quotes keep an empty argument or one containing spaces recognisable. Bytes outside printable
// ASCII are written as escapes, so a mutated control sequence cannot act on the terminal.
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += " '";
    for (const char c : a) out += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : "\\x" + std::to_string(static_cast<unsigned char>(c));
    out += "'";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sim" && i + 1 < argc) config.sim = argv[++i];
    else if (a == "--work" && i + 1 < argc) config.work = argv[++i];
    else if (a == "--cases" && i + 1 < argc) config.cases = std::stoul(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) config.seed = std::stoul(argv[++i]);
    else config.images.push_back(a);
  }
  if (config.sim.empty() || config.work.empty() || config.images.empty()) {
    std::fprintf(stderr, "usage: sonvel-cli-fuzz --sim SONVEL_SIM --work DIR [--cases N] [--seed S] FIRMWARE.elf [IMAGE...]\n");
    return 2;
  }
  std::filesystem::create_directories(config.work);
  std::vector<Bytes> images;
  for (const std::string& path : config.images) images.push_back(read_file(path));
  // Only the image cases draw from all the images; the other three kinds run this first one
  // unchanged.
  const std::string firmware = config.images.front();

  Mutator m(config.seed);
  Tally tally;
  for (unsigned long c = 0; c < config.cases; ++c) {
    // The kinds take turns, so the default 100 cases give 25 of each.
    switch (c % 4) {
      case 0: {  // a mutated image, with every output
        const std::string path = config.work + "/image.elf";
        write_file(path, m.image(images[m.pick(images.size())]));
        const std::vector<std::string> args{"--fast", "--time", "0.05", "--console", "/dev/null", "--report",
                                            config.work + "/r.json", "--vcd", config.work + "/w.vcd", path};
        // A damaged image may still run, stop the firmware or be refused. Statuses 3 and 4 would
        // be wrong: no expectation is set, and the outputs go to the work directory.
        check(tally, "image", shown(args), run(config, args), {0, 1, 2});
        break;
      }
      case 1: {  // a mutated scene, inline or in a file
        std::string scene = m.scene();
        if (m.pick(3) == 0) {
          write_file(config.work + "/scene.txt", Bytes(scene.begin(), scene.end()));
          scene = config.work + "/scene.txt";
        }
        const std::vector<std::string> args{"--fast", "--time", "0.05", "--console", "/dev/null", "--scene", scene,
                                            firmware};
        // The image is intact here, so the firmware must not stop: the scene is either accepted or
        // refused as bad input.
        check(tally, "scene", shown(args), run(config, args), {0, 2});
        break;
      }
      case 2: {  // mutated options
        std::vector<std::string> args = m.options();
        // Gives a run without a time limit one, so that it can end by itself. Only the separate
        // "--time" is recognised, so a run with "--time=20" gets a second limit.
        if (std::find(args.begin(), args.end(), "--time") == args.end()) {
          args.push_back("--time");
          args.push_back("0.05");
        }
        args.push_back("--console");
        args.push_back("/dev/null");
        args.push_back(firmware);
        // Status 3 is possible because expectation options are drawn, and 4 because an output path
        // may lie in a missing directory.
        check(tally, "options", shown(args), run(config, args), {0, 2, 3, 4});
        break;
      }
      default: {  // a stop signal at some moment of a run with every output
        const std::string stem = config.work + "/signal";
        // Every signal case uses the same file names. Without the removal, files left by an
        // earlier run could pass for the output of this one.
        for (const char* ext : {".json", ".vcd", ".console", ".trace"}) std::filesystem::remove(stem + ext);
        const std::vector<std::string> args{"--fast",      "--report", stem + ".json", "--vcd", stem + ".vcd",
                                            "--console",   stem + ".console", "--trace-mmio", stem + ".trace",
                                            firmware};
        const int signal = m.pick(2) ? SIGINT : SIGTERM;
        // A quarter of the cases signal as soon as the handlers are seen, the earliest moment that
        // counts; the others wait 0 to 299 ms.
        const auto after = std::chrono::milliseconds(m.pick(4) == 0 ? 0 : m.pick(300));
        const Run r = run(config, args, after, signal);
        const std::string what = "signal " + std::to_string(signal) + " after " + std::to_string(after.count()) + " ms";
        // No --time is given, so the signal has to end the run, and that must count as a normal
        // end.
        check(tally, "signal", what, r, {0});
        tally.slowest_start = std::max(tally.slowest_start, r.handlers_after);
        const std::string json = slurp(stem + ".json");
        // Looks at the outputs only after a clean exit, since check() has already recorded any
        // other ending. The report must name the signal that was sent and close with "}\n", which
        // a report cut off midway would lack. The size test before substr() keeps size() - 2 from
        // wrapping on a missing or empty report.
        if (r.exited && r.status == 0 &&
            (json.find(signal == SIGTERM ? "\"stopped\": \"terminated\"" : "\"stopped\": \"interrupted\"") ==
                 std::string::npos ||
             json.size() < 2 || json.substr(json.size() - 2) != "}\n" ||
             slurp(stem + ".vcd").find("$enddefinitions") == std::string::npos ||
             !std::filesystem::exists(stem + ".console") || !std::filesystem::exists(stem + ".trace")))
          tally.broken.push_back("signal: outputs not written whole: " + what);
        break;
      }
    }
  }
  for (const auto& [kind, count] : tally.cases) {
    std::printf("%-8s %6lu cases, exit", kind.c_str(), count);
    // Runs that hung or were killed have no exit status, so the counts printed here can add up to
    // less than the number of cases.
    for (const auto& [status, n] : tally.statuses[kind]) std::printf(" %d: %lu", status, n);
    std::printf("\n");
  }
  // The fourth case is the first to send a signal, so a shorter run has no start-up time to print.
  if (tally.cases.count("signal"))
    std::printf("signal handlers in place at most %.1f ms after the fork\n", tally.slowest_start.count() / 1e3);
  for (const std::string& b : tally.broken) std::printf("BROKEN %s\n", b.c_str());
  std::printf("%lu cases, %zu broken the contract\n", config.cases, tally.broken.size());
  // The result reaches the caller as the exit status: 0 when every case kept the contract, 1 when
  // one did not. Wrong usage gives 2.
  return tally.broken.empty() ? 0 : 1;
}
