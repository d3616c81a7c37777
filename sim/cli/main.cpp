// sonvel-sim: runs a firmware image for the TM4C123GH6PM on the simulated
// board and shows its console, with optional waveform, register trace and
// JSON report.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/report.hpp"
#include "sonvel/sim/scene.hpp"
#include "sonvel/sim/sensor.hpp"
#include "sonvel/sim/vcd.hpp"

namespace {

using namespace sonvel::sim;

constexpr int kExitOk = 0, kExitFirmwareStopped = 1, kExitBadInput = 2;

const char kUsage[] =
    "usage: sonvel-sim [options] FIRMWARE.elf\n"
    "Runs a TM4C123GH6PM firmware image on a simulated board: ultrasonic sensor on\n"
    "PB4 (trigger) and PB5 (echo), console on UART1 TX (PB1), LED on PF1.\n"
    "\n"
    "  --time SECONDS          stop after this much simulated time (default: until Ctrl-C)\n"
    "  --realtime | --fast     pace to the wall clock, or run as fast as possible\n"
    "                          (default: --realtime when stdout is a terminal)\n"
    "  --console FILE|-|pty    where UART1's bytes go (default -, standard output);\n"
    "                          pty opens a pseudo-terminal and prints its path\n"
    "  --vcd FILE              waveform of PB4, PB5, PF1 and PB1, 1 us resolution\n"
    "  --trace-mmio FILE       every peripheral and core register access, one per line\n"
    "  --report FILE           JSON summary written when the run ends\n"
    "  --scene LIST|FILE|demo  what stands in front of the sensor over time,\n"
    "                          e.g. 0s:35cm,5s:none,8s:14in (default: nothing in range)\n"
    "  --sensor-fault KIND     none, bleed-through, silent, stuck-high, late-start, glitch\n"
    "  --temperature C         air temperature for the speed of sound (default 20)\n"
    "  --fault no-crystal      the main oscillator never starts\n"
    "  --help                  this text\n"
    "\n"
    "Exit status: 0 when the run ended by time, Ctrl-C, SIGTERM or a closed console\n"
    "pipe, 1 when the firmware stopped in a fault or a handler that loops on itself\n"
    "(or the simulator failed during the run), 2 for bad options or input.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::optional<double> time_s;
  std::optional<bool> realtime;
  std::string console = "-";
  std::string vcd, trace, report, scene, elf;
  std::string sensor_fault = "none";
  std::optional<double> temperature;
  bool no_crystal = false;
};

double parse_number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v))
    throw UsageError(option + ": '" + text + "' is not a number");
  return v;
}

Options parse_options(int argc, char** argv, bool& help) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      // An empty value would quietly mean "not given".
      if (args[i + 1].empty()) throw UsageError(a + ": the value is empty");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      help = true;
      return o;
    } else if (a == "--time") {
      const std::string v = value();
      o.time_s = parse_number(a, v);
      if (*o.time_s < 0) throw UsageError("--time: '" + v + "' is negative");
    } else if (a == "--realtime" || a == "--fast") {
      const bool realtime = a == "--realtime";
      if (o.realtime && *o.realtime != realtime) throw UsageError("--realtime and --fast together: give one of them");
      o.realtime = realtime;
    } else if (a == "--console") {
      o.console = value();
    } else if (a == "--vcd") {
      o.vcd = value();
    } else if (a == "--trace-mmio") {
      o.trace = value();
    } else if (a == "--report") {
      o.report = value();
    } else if (a == "--scene") {
      o.scene = value();
    } else if (a == "--sensor-fault") {
      o.sensor_fault = value();
    } else if (a == "--temperature") {
      const std::string v = value();
      o.temperature = parse_number(a, v);
      if (*o.temperature < -273.15) throw UsageError("--temperature: " + v + " is below absolute zero");
    } else if (a == "--fault") {
      const std::string v = value();
      if (v != "no-crystal") throw UsageError("--fault: unknown fault '" + v + "' (the one fault is no-crystal)");
      o.no_crystal = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option '" + a + "'");
    } else if (o.elf.empty()) {
      o.elf = a;
    } else {
      throw UsageError("more than one firmware image given ('" + o.elf + "' and '" + a + "')");
    }
  }
  if (o.elf.empty()) throw UsageError("no firmware image given");
  return o;
}

// The signal that asked the run to end (SIGINT or SIGTERM), 0 while it goes on.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_stop_signal(int number) { g_interrupted = number; }

void install_signal_handlers() {
  struct sigaction stop_action {};
  stop_action.sa_handler = on_stop_signal;
  sigemptyset(&stop_action.sa_mask);
  ::sigaction(SIGINT, &stop_action, nullptr);
  ::sigaction(SIGTERM, &stop_action, nullptr);
  // A reader that goes away shows as a failed write (EPIPE), which ends the
  // run with its outputs written, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Where the console bytes go: a file, standard output or a pseudo-terminal.
class ConsoleSink {
 public:
  explicit ConsoleSink(const std::string& where) {
    if (where == "-") {
      fd_ = STDOUT_FILENO;
    } else if (where == "pty") {
      open_pty();
    } else {
      fd_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd_ < 0) throw UsageError("--console: cannot write '" + where + "': " + std::strerror(errno));
      own_ = true;
    }
  }
  ~ConsoleSink() {
    flush();
    if (own_) ::close(fd_);
    if (slave_ >= 0) ::close(slave_);
  }
  void put(std::uint8_t byte) {
    buffer_.push_back(static_cast<char>(byte));
    mid_line_ = byte != '\n';
  }
  // On a terminal the summary must not run on from a line the firmware left
  // half-sent when the run stopped.
  void end_line() {
    if (fd_ == STDOUT_FILENO && mid_line_ && ::isatty(fd_)) put('\n');
    flush();
  }
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size() && !closed_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      // A signal that ends the run must not leave it blocked on a full pipe.
      if (n < 0 && errno == EINTR && !g_interrupted) continue;
      if (n < 0 && errno == EPIPE) closed_ = true;
      // A pty reader that falls behind: its bytes are dropped, and counted,
      // rather than stalling the board.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) dropped_ += buffer_.size() - done;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  std::uint64_t dropped() const { return dropped_; }
  // The reader of the console (a pipe) has gone: no byte can reach it any more.
  bool closed() const { return closed_; }

 private:
  void open_pty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
      throw UsageError(std::string("--console pty: cannot open a pseudo-terminal: ") + std::strerror(errno));
    own_ = true;
    const char* path = ::ptsname(fd_);
    // Hold the slave open in raw mode so bytes pass unchanged and writes do not
    // fail before a terminal program attaches.
    slave_ = ::open(path, O_RDWR | O_NOCTTY);
    if (slave_ >= 0) {
      termios t{};
      if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
      }
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::fprintf(stderr, "sonvel-sim: console on %s\n", path);
  }
  int fd_ = -1;
  int slave_ = -1;
  bool own_ = false;
  bool mid_line_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::string buffer_;
};

std::string format_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

int run(const Options& o) {
  BoardOptions board_options;
  if (!o.scene.empty()) board_options.scene = load_scene(o.scene);
  board_options.sensor.fault = parse_sensor_fault(o.sensor_fault);
  if (o.temperature) board_options.sensor.temperature_c = *o.temperature;
  board_options.crystal_starts = !o.no_crystal;
  ElfImage image = ElfImage::load(o.elf);

  // Output files are opened before the run so a bad path fails at once.
  std::ofstream vcd_file, report_check;
  if (!o.vcd.empty()) {
    vcd_file.open(o.vcd, std::ios::binary | std::ios::trunc);
    if (!vcd_file) throw UsageError("--vcd: cannot write '" + o.vcd + "'");
  }
  if (!o.report.empty()) {
    report_check.open(o.report, std::ios::trunc);
    if (!report_check) throw UsageError("--report: cannot write '" + o.report + "'");
    report_check.close();
  }
  std::FILE* trace = nullptr;
  if (!o.trace.empty()) {
    trace = std::fopen(o.trace.c_str(), "w");
    if (trace == nullptr) throw UsageError("--trace-mmio: cannot write '" + o.trace + "': " + std::strerror(errno));
  }
  ConsoleSink console(o.console);

  Board board(std::move(image), board_options);
  if (trace != nullptr) board.bus().trace_to(trace);

  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    vcd = std::make_unique<VcdWriter>(vcd_file);
    struct Wire {
      const char* name;
      char port;
      unsigned pin;
    };
    for (const Wire& w : {Wire{"PB4_trigger", 'B', 4}, Wire{"PB5_echo", 'B', 5}, Wire{"PF1_led", 'F', 1},
                          Wire{"PB1_uart1_tx", 'B', 1}}) {
      const std::size_t index = vcd->add_signal(w.name, board.gpio(w.port).pin_level(w.pin));
      board.on_pin(w.port, w.pin, [&vcd, &board, index](bool level) { vcd->change(index, board.now(), level); });
    }
  }
  RunReport report;
  board.on_pin('F', 1, [&](bool level) { report.led_edge(board.now(), level); });
  board.on_pin('B', 4, [&](bool level) { report.trigger_edge(board.now(), level); });
  board.on_console_byte([&](std::uint8_t byte, Picos start) {
    console.put(byte);
    report.console_byte(start, byte);
  });

  install_signal_handlers();
  board.cpu().watch_interrupt_flag(&g_interrupted);
  const bool realtime = o.realtime.value_or(::isatty(STDOUT_FILENO) != 0);
  const Picos end = o.time_s ? from_s(*o.time_s) : std::numeric_limits<Picos>::max();
  const Picos slice = realtime ? 10 * kPicosPerMilli : 50 * kPicosPerMilli;

  const auto wall_start = std::chrono::steady_clock::now();
  StopInfo stop;
  std::string stopped = "time";
  int status = kExitOk;
  bool internal_error = false;
  try {
    for (;;) {
      RunLimits limits;
      limits.until = std::min(end, board.now() + std::min(slice, end - std::min(end, board.now())));
      stop = board.run(limits);
      console.flush();
      if (trace != nullptr) std::fflush(trace);
      if (g_interrupted) {
        stopped = g_interrupted == SIGTERM ? "terminated" : "interrupted";
        break;
      }
      if (console.closed()) {
        stopped = "console closed";
        break;
      }
      if (stop.reason != StopReason::Time) {
        stopped = stop.message;
        status = kExitFirmwareStopped;
        break;
      }
      if (board.now() >= end) break;
      if (realtime) {
        const auto due = wall_start + std::chrono::nanoseconds(board.now() / kPicosPerNano);
        std::this_thread::sleep_until(due);
      }
    }
  } catch (const std::exception& e) {
    // The run has started: what went wrong is the simulator's, not the input's.
    stop.message = std::string("internal error: ") + e.what();
    stopped = stop.message;
    internal_error = true;
    status = kExitFirmwareStopped;
  }
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double sim_s = to_s(board.now());

  console.end_line();
  if (vcd) vcd->finish(board.now());
  if (trace != nullptr) std::fclose(trace);
  report.set_run(sim_s, wall_s, stopped);
  report.set_console_dropped(console.dropped());
  if (!o.report.empty()) {
    std::ofstream out(o.report, std::ios::trunc);
    out << report.json();
  }
  if (status == kExitFirmwareStopped) std::fprintf(stderr, "sonvel-sim: %s\n", stop.message.c_str());
  std::string dropped;
  if (console.dropped() != 0)
    dropped = "; " + std::to_string(console.dropped()) + " console bytes dropped: the pty reader fell behind";
  std::fprintf(stderr, "sonvel-sim: %s simulated in %s (%.1fx real time), %zu reports; stopped: %s%s\n",
               format_seconds(sim_s).c_str(), format_seconds(wall_s).c_str(), wall_s > 0 ? sim_s / wall_s : 0.0,
               report.reports().size(),
               internal_error ? "internal error" : status == kExitFirmwareStopped ? "firmware stopped" : stopped.c_str(),
               dropped.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool help = false;
    const Options options = parse_options(argc, argv, help);
    if (help) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    return run(options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "sonvel-sim: %s (see --help)\n", e.what());
  } catch (const ElfError& e) {
    std::fprintf(stderr, "sonvel-sim: %s\n", e.what());
  } catch (const SceneError& e) {
    std::fprintf(stderr, "sonvel-sim: --scene: %s\n", e.what());
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "sonvel-sim: %s\n", e.what());
  } catch (const std::exception& e) {
    // Anything else before the run starts; errors during the run are caught there.
    std::fprintf(stderr, "sonvel-sim: %s\n", e.what());
  }
  return kExitBadInput;
}
