#pragma once
// The command line of sonvel-sim: what the user asked for, checked.
#include "sonvel/sim/input.hpp"
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvel/sim/time.hpp"

namespace sonvel::cli {

// Bad options or input given before the run starts: exit status 2.
class UsageError : public std::runtime_error {
 public:
  // Whatever went into the message, it prints as one line.
  explicit UsageError(const std::string& message) : std::runtime_error(sonvel::sim::printable(message)) {}
};

struct Options {
  std::optional<sonvel::sim::Picos> time;   // --time
  std::optional<bool> realtime;             // --realtime / --fast; default: a UART goes to a terminal or pty
  std::string console = "-";
  std::string vcd, trace, report, scene, elf, wave;
  std::string uart0;                        // --uart0: empty when not shown
  std::string itm;                          // --itm: ITM stimulus port 0; empty when not shown
  std::string console_log;                  // --console-log: the console's bytes to a file as well
  std::string junit;                        // --junit: the run's result as JUnit XML
  bool wait_reader = false;                 // --wait-reader
  std::vector<std::string> trace_filter;    // --trace-filter: peripherals the trace keeps
  std::string control;                      // --control: step lines from a FIFO, a file or "-"
  bool no_keys = false;                     // --no-keys: no keys or status line on a terminal
  std::string sensor_fault = "none";
  std::optional<double> temperature;
  bool no_crystal = false;

  // Assertions for CI runs.
  std::vector<std::string> expect_lines, expect_texts, fail_texts;
  std::optional<sonvel::sim::Picos> timeout;
  std::string save_state, load_state;          // --save-state, --load-state: snapshot files
  std::optional<sonvel::sim::Picos> save_at;   // --save-at: when the snapshot is taken (default: at the end)
  std::string scenario;

  // Something is checked: the run can fail with exit status 3.
  bool checks() const {
    return !expect_lines.empty() || !expect_texts.empty() || !fail_texts.empty() || !scenario.empty();
  }
  std::string gdb;        // --gdb [HOST:]PORT; empty: no debug server
  bool gdb_wait = false;  // --gdb-wait: hold the core at the reset vector until a debugger attaches
  std::string web;        // --web [HOST:]PORT; empty: no web view
};

// The --timeout of a run with --expect-line, --expect-text or --fail-text and no --time or --timeout.
inline constexpr sonvel::sim::Picos kDefaultExpectTimeout = 60 * sonvel::sim::kPicosPerSecond;

// Parses argv. Returns nullopt when --help was given (the help text is printed).
// Throws UsageError with a one-line message for anything wrong.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace sonvel::cli
