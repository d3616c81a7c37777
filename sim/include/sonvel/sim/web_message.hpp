#pragma once
// What a page of the web view may send the simulator: one text line per
// WebSocket message. A line is either a control line, the very language of
// --control and of scenario steps (`set target=100cm`, `drive-pin pin=SW1
// level=pressed`, `type "hi\r" uart=1`), or one of the view's own commands:
//
//   speed realtime|x10|fast|pause|step   how the run is paced (step: one instruction, then paused)
//   reset                                the LaunchPad's RESET button
//
// Nothing from a page is trusted: the line is bounded, checked whole, and a
// bad one gives a one-line message for the page, never a stop of the run.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <optional>

#include "sonvel/sim/escape.hpp"
#include "sonvel/sim/scenario.hpp"

namespace sonvel::sim {

class WebMessageError : public std::runtime_error {
 public:
  // Whatever went into the message, it prints as one line.
  explicit WebMessageError(const std::string& message) : std::runtime_error(printable(message)) {}
};

enum class Speed { RealTime, Times10, Fast, Pause, Step };

struct WebMessage {
  enum class Kind { Control, Speed, Reset };
  Kind kind = Kind::Control;
  std::string line;            // Control: the control line as sent
  std::optional<Step> step;    // Control: the step it is
  sonvel::sim::Speed speed = Speed::RealTime;
};

inline constexpr std::size_t kMaxWebMessage = 4096;  // bytes in one message, as a control line

// Parses one message. A control line is checked as a step (set, drive-pin,
// type or delay) so that a bad one is refused before it reaches the board.
// Throws WebMessageError.
WebMessage parse_web_message(std::string_view text);

// The word for a speed, as the page and the parser write it.
std::string_view speed_name(Speed speed);

}  // namespace sonvel::sim
