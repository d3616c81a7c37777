#pragma once
// The exit status of sonvel-sim, one meaning each.
namespace sonvel::cli {

inline constexpr int kExitOk = 0;               // ended by time, a signal, the q key, a closed console
inline constexpr int kExitFirmwareStopped = 1;  // a fault, a self-looping handler, a simulator failure
inline constexpr int kExitBadInput = 2;         // bad options or input (a --control line too)
inline constexpr int kExitExpectation = 3;      // an expectation unmet or a fail text seen
inline constexpr int kExitOutputFailed = 4;     // an output (--console, --vcd, --report, ...) could not be written

}  // namespace sonvel::cli
