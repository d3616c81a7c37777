// The scenario parsers on arbitrary text: a YAML scenario and the one-line
// step language (the same steps as --control). Either gives steps or throws
// ScenarioError in one printable line; never a crash, a hang or undefined
// behaviour, whatever the YAML library is handed.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "sonvel/sim/scenario.hpp"

using namespace sonvel::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const Scenario scenario = parse_scenario(text, "fuzz\n.yaml");
    for (const Step& step : scenario.steps)
      if (step.timeout && *step.timeout > 1'000'000 * kPicosPerSecond) sonvel::fuzz::broken("step timeout beyond 1e6 s", step.where);
  } catch (const ScenarioError& e) {
    sonvel::fuzz::expect_one_printable_line("ScenarioError message", e.what());
  }
  // Each line as a step of the line language.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    try {
      (void)parse_step_line(std::string_view(text).substr(start, end - start));
    } catch (const ScenarioError& e) {
      sonvel::fuzz::expect_one_printable_line("ScenarioError message", e.what());
    }
    start = end + 1;
  }
  return 0;
}
