#include "sonvel/sim/duration.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sonvel::sim {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

Picos parse_duration(std::string_view raw) {
  const std::string_view text = trim(raw);
  std::string quoted;
  quoted.append(1, '\'').append(raw).append(1, '\'');
  double value = 0.0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Signs are read here so that "-1s" is called negative rather than not a number.
  const bool minus = !text.empty() && text.front() == '-';
  const auto result = std::from_chars(begin + (minus ? 1 : 0), end, value, std::chars_format::fixed);
  if (text.empty() || result.ec == std::errc::invalid_argument || result.ptr == begin + (minus ? 1 : 0)) {
    throw DurationError("bad time: " + quoted + " is not a number (write e.g. 5, 5s, 250ms or 100us)");
  }
  if (result.ec == std::errc::result_out_of_range || !std::isfinite(value)) {
    throw DurationError("bad time " + quoted + ": out of range");
  }
  const std::string_view unit = trim(std::string_view(result.ptr, static_cast<std::size_t>(end - result.ptr)));
  double seconds = 0.0;
  if (unit.empty() || unit == "s") {
    seconds = value;
  } else if (unit == "ms") {
    seconds = value / 1e3;
  } else if (unit == "us") {
    seconds = value / 1e6;
  } else {
    throw DurationError("bad time unit '" + std::string(unit) + "' in " + quoted +
                        " (use s, ms or us; a bare number is seconds)");
  }
  if (minus && seconds != 0.0) throw DurationError("negative time " + quoted);
  if (seconds > kMaxDurationSeconds) throw DurationError("time " + quoted + " beyond 1e6 s");
  return from_s(seconds);
}

std::string format_duration(Picos t) {
  // Microsecond resolution, trailing zeros dropped: "4.561039 s", "5 s", "0.25 s".
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", to_s(t));
  std::string out = text;
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out + " s";
}

}  // namespace sonvel::sim
