#pragma once
// The signals that end a run (SIGINT, SIGTERM, SIGHUP) and a console reader that went away (SIGPIPE).
#include <csignal>
#include <string>

namespace sonvel::cli {

// Installs the handlers: SIGINT, SIGTERM and SIGHUP set the stop flag, SIGPIPE is
// ignored so that a closed console shows as a failed write. Done once before
// main (a constructor in signals.cpp), before any other work of the program;
// only the dynamic loader runs earlier.
void install_signal_handlers();

// The signal that asked the run to end, 0 while it goes on.
int stop_signal();
// How the run stopped, as the summary says it: "interrupted", "terminated", "hung up".
std::string stop_reason();
// The flag itself, for Cpu::watch_interrupt_flag.
const volatile std::sig_atomic_t* stop_flag();

}  // namespace sonvel::cli
