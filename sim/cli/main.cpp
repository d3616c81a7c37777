// sonvel-sim: runs a firmware image for the TM4C123GH6PM on the simulated
// board and shows its console, with optional waveform, register trace and
// JSON report. The options are in options.cpp, the run in session.cpp.
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "exit_status.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "session.hpp"
#include "sonvel/sim/elf.hpp"
#include "sonvel/sim/escape.hpp"
#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/scene.hpp"

int main(int argc, char** argv) {
  using namespace sonvel::cli;
  // The stop signals' handlers are in place already (signals.cpp installs
  // them before main), so a SIGINT or SIGTERM at any moment ends the run with
  // every output written rather than killing the process.
  try {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) return kExitOk;  // --help
    return run_session(*options);
  } catch (const OutputError& e) {
    std::fprintf(stderr, "sonvel-sim: %s\n", sonvel::sim::printable(e.what()).c_str());
    return kExitOutputFailed;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "sonvel-sim: %s (see --help)\n", e.what());
  } catch (const sonvel::sim::SceneError& e) {
    std::fprintf(stderr, "sonvel-sim: --scene: %s\n", e.what());
  } catch (const sonvel::sim::ScenarioError& e) {
    std::fprintf(stderr, "sonvel-sim: --scenario: %s\n", e.what());
  } catch (const std::exception& e) {
    // Bad images and anything else found before the run starts; errors during
    // the run are the session's.
    std::fprintf(stderr, "sonvel-sim: %s\n", sonvel::sim::printable(e.what()).c_str());
  }
  return kExitBadInput;
}
