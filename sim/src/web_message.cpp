#include "sonvel/sim/web_message.hpp"

#include "sonvel/sim/controls.hpp"

#include <array>
#include <optional>
#include <utility>

namespace sonvel::sim {
namespace {

constexpr std::array<std::pair<std::string_view, Speed>, 5> kSpeeds{{
    {"realtime", Speed::RealTime},
    {"x10", Speed::Times10},
    {"fast", Speed::Fast},
    {"pause", Speed::Pause},
    {"step", Speed::Step},
}};

// The first word and what follows it after one space.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

}  // namespace

std::string_view speed_name(Speed speed) {
  for (const auto& [name, value] : kSpeeds)
    if (value == speed) return name;
  return "realtime";
}

WebMessage parse_web_message(std::string_view text) {
  if (text.size() > kMaxWebMessage)
    throw WebMessageError("a message longer than " + std::to_string(kMaxWebMessage) + " bytes");
  for (const char c : text) {
    if (c == '\n' || c == '\0') throw WebMessageError("a message is one line");
  }
  const auto [word, rest] = first_word(text);
  if (word == "speed") {
    for (const auto& [name, value] : kSpeeds) {
      if (rest == name) {
        WebMessage m;
        m.kind = WebMessage::Kind::Speed;
        m.speed = value;
        return m;
      }
    }
    throw WebMessageError("speed: " + in_quotes(std::string(rest)) + " is not realtime, x10, fast, pause or step");
  }
  if (word == "reset") {
    if (!rest.empty()) throw WebMessageError("reset takes nothing after it");
    WebMessage m;
    m.kind = WebMessage::Kind::Reset;
    return m;
  }
  std::optional<Step> step;
  try {
    step = parse_step_line(text);
  } catch (const ScenarioError& e) {
    throw WebMessageError(e.what());
  }
  if (!step) throw WebMessageError("an empty message");
  if (!is_control_step(*step)) throw WebMessageError(step->where + ": " + kNotAControlStep);
  WebMessage m;
  m.kind = WebMessage::Kind::Control;
  m.line = std::string(text);
  m.step = std::move(step);
  return m;
}

}  // namespace sonvel::sim
