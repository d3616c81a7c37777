#include "signals.hpp"

#include <signal.h>

namespace sonvel::cli {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int number) { g_stop_signal = number; }

}  // namespace

void install_signal_handlers() {
  struct sigaction stop_action {};
  stop_action.sa_handler = on_stop_signal;
  sigemptyset(&stop_action.sa_mask);
  ::sigaction(SIGINT, &stop_action, nullptr);
  ::sigaction(SIGTERM, &stop_action, nullptr);
  // A terminal that closes (its window, an ssh session) hangs up: the run
  // ends as for SIGTERM, its outputs written.
  ::sigaction(SIGHUP, &stop_action, nullptr);
  // A reader that goes away shows as a failed write (EPIPE), which ends the
  // run with its outputs written, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Before main and every other static constructor: a signal in the first
// milliseconds of the process already finds the handlers.
[[gnu::constructor(101)]] void install_at_start() { install_signal_handlers(); }

int stop_signal() { return g_stop_signal; }

std::string stop_reason() {
  switch (g_stop_signal) {
    case SIGTERM: return "terminated";
    case SIGHUP: return "hung up";
    default: return "interrupted";
  }
}
const volatile std::sig_atomic_t* stop_flag() { return &g_stop_signal; }

}  // namespace sonvel::cli
