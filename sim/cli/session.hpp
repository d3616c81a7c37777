#pragma once
// One run of the simulated board as the command line asked for it: outputs
// opened, the board wired to them, the run loop in slices, the summary.
#include "options.hpp"

namespace sonvel::cli {

// Returns the exit status. Throws UsageError (and the library's input errors)
// for bad input found before the run starts.
int run_session(const Options& options);

}  // namespace sonvel::cli
