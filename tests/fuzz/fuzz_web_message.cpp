// What a page sends over the web view's WebSocket, on arbitrary bytes: a
// message is taken (a control line, a speed, a reset) or refused
// with one printable line; never a crash or undefined behaviour. A control
// line it takes is a step, and the step written as YAML for a recorded
// scenario parses back, in a scenario file, to a step of the same kind.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "sonvel/sim/scenario.hpp"
#include "sonvel/sim/web_message.hpp"

using namespace sonvel::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  WebMessage message;
  try {
    message = parse_web_message(text);
  } catch (const WebMessageError& e) {
    sonvel::fuzz::expect_one_printable_line("WebMessageError message", e.what());
    return 0;
  }
  if (text.size() > kMaxWebMessage) sonvel::fuzz::broken("a message beyond kMaxWebMessage taken", text.substr(0, 64));
  switch (message.kind) {
    case WebMessage::Kind::Control: {
      const auto step = parse_step_line(message.line);
      if (!step || !message.step || message.step->kind != step->kind)
        sonvel::fuzz::broken("a control line taken that is no step, or another", text.substr(0, 64));
      std::string yaml;
      try {
        yaml = "steps:\n  - " + step_line_yaml(message.line) + "\n";
        const Scenario again = parse_scenario(yaml, "recorded.yaml");
        if (again.steps.size() != 1 || again.steps[0].kind != step->kind)
          sonvel::fuzz::broken("the recorded step reads back as another", yaml);
      } catch (const ScenarioError& e) {
        sonvel::fuzz::broken("the recorded step does not read back", std::string(e.what()) + " in " + yaml);
      }
      break;
    }
    case WebMessage::Kind::Speed:
    case WebMessage::Kind::Reset: break;
  }
  return 0;
}
