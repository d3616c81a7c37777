#include "sonvel/sim/web_message.hpp"

#include <array>
#include <optional>
#include <utility>

#include "sonvel/sim/scenario.hpp"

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

WebMessage uart_rx(std::string_view rest) {
  const auto [uart, hex] = first_word(rest);
  if (uart != "0" && uart != "1") throw WebMessageError("uart-rx: the UART is 0 or 1, not " + in_quotes(std::string(uart)));
  if (hex.empty()) throw WebMessageError("uart-rx: no bytes (give them as hex: uart-rx 1 0d)");
  if (hex.size() % 2 != 0) throw WebMessageError("uart-rx: an odd number of hex digits");
  if (hex.size() / 2 > kMaxTyped)
    throw WebMessageError("uart-rx: more than " + std::to_string(kMaxTyped) + " bytes in one message");
  WebMessage m;
  m.kind = WebMessage::Kind::UartRx;
  m.uart = uart == "0" ? 0 : 1;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) throw WebMessageError("uart-rx: " + in_quotes(std::string(hex.substr(i, 2))) + " is not hex");
    m.bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return m;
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
  if (word == "uart-rx") return uart_rx(rest);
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
  if (step->kind != Step::Kind::Set && step->kind != Step::Kind::DrivePin && step->kind != Step::Kind::Delay)
    throw WebMessageError(step->where + ": a control line is a set, drive-pin or delay step");
  WebMessage m;
  m.kind = WebMessage::Kind::Control;
  m.line = std::string(text);
  return m;
}

}  // namespace sonvel::sim
