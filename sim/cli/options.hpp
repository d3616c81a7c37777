#pragma once
// The command line of sonvel-sim: what the user asked for, checked.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonvel/sim/time.hpp"

namespace sonvel::cli {

// Bad options or input given before the run starts: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::optional<sonvel::sim::Picos> time;   // --time
  std::optional<bool> realtime;             // --realtime / --fast; default: stdout is a terminal
  std::string console = "-";
  std::string vcd, trace, report, scene, elf, wave;
  std::string sensor_fault = "none";
  std::optional<double> temperature;
  bool no_crystal = false;
};

// Parses argv. Returns nullopt when --help was given (the help text is printed).
// Throws UsageError with a one-line message for anything wrong.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace sonvel::cli
