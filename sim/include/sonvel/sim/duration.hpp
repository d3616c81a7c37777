#pragma once
// Durations as people write them, the one parser for every time the simulator
// takes (options, scenes, scenario steps): a decimal number of seconds with an
// optional unit, "5", "5s", "250ms", "100us".
#include "sonvel/sim/escape.hpp"
#include <stdexcept>
#include <string>
#include <string_view>

#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

// A malformed duration: what() says what is wrong and how to write it, in one line.
class DurationError : public std::invalid_argument {
 public:
  // Whatever went into the message, it prints as one line.
  explicit DurationError(const std::string& message) : std::invalid_argument(sonvel::sim::printable(message)) {}
};

// The longest duration accepted: anything beyond is surely a typo (11.5 days),
// and it lies far inside the 2^64 ps (213 days) the board's clock can count.
inline constexpr Picos kMaxDuration = 1'000'000 * kPicosPerSecond;

// Parses "5", "5s", "2.5ms", "100us" (spaces allowed between number and unit)
// exactly into picoseconds, digits below 1 ps rounded half up, so the same
// instant in two units gives the same value; negative, overlong and malformed
// values (exponents, nan, inf included) and unknown units throw DurationError,
// whose message shows the text escaped.
Picos parse_duration(std::string_view text);

// "4.561 s", "250 ms", "12 us": for messages.
std::string format_duration(Picos t);

}  // namespace sonvel::sim
