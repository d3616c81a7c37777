#pragma once
// The signals that end a run (SIGINT, SIGTERM) and a console reader that went away (SIGPIPE).
#include <csignal>

namespace sonvel::cli {

// Installs the handlers: SIGINT and SIGTERM set the stop flag, SIGPIPE is
// ignored so that a closed console shows as a failed write. Done once before
// main (a constructor in signals.cpp), before any other work of the program;
// only the dynamic loader runs earlier.
void install_signal_handlers();

// The signal that asked the run to end, 0 while it goes on.
int stop_signal();
// The flag itself, for Cpu::watch_interrupt_flag.
const volatile std::sig_atomic_t* stop_flag();

}  // namespace sonvel::cli
