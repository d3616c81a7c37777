#include "sonvel/sim/duration.hpp"

#include "sonvel/sim/escape.hpp"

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Picos parse_duration(std::string_view raw) {
  const std::string_view text = trim(raw);
  const std::string quoted = in_quotes(raw);
  // The number is taken as its decimal digits and scaled to picoseconds
  // exactly, so that one instant is one value whatever the unit and the bound
  // is checked on that value, not on a rounded double.
  std::size_t i = 0;
  const bool minus = i < text.size() && text[i] == '-';
  if (minus) ++i;
  std::string digits;     // significant digits, leading zeros dropped
  long exponent = 0;      // value = digits * 10^exponent seconds
  bool any_digit = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    any_digit = true;
    if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      any_digit = true;
      if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
      --exponent;
    }
  }
  if (!any_digit) throw DurationError("bad time: " + quoted + " is not a number (write e.g. 5, 5s, 250ms or 100us)");
  const std::string_view unit = trim(text.substr(i));
  if (unit.empty() || unit == "s") {
    exponent += 12;
  } else if (unit == "ms") {
    exponent += 9;
  } else if (unit == "us") {
    exponent += 6;
  } else {
    throw DurationError("bad time unit " + in_quotes(unit) + " in " + quoted +
                        " (use s, ms or us; a bare number is seconds)");
  }
  if (minus && !digits.empty()) throw DurationError("negative time " + quoted);
  const auto beyond = [&] { return DurationError("time " + quoted + " beyond 1e6 s"); };
  const long whole_digits = static_cast<long>(digits.size()) + exponent;  // digits before the picosecond point
  if (digits.empty() || whole_digits < 0) return 0;
  if (whole_digits > 19) throw beyond();  // kMaxDuration has 19 digits
  unsigned __int128 picos = 0;
  for (long d = 0; d < whole_digits; ++d)
    picos = picos * 10 + static_cast<unsigned>(d < static_cast<long>(digits.size()) ? digits[d] - '0' : 0);
  // Below a picosecond: rounded half up.
  if (whole_digits < static_cast<long>(digits.size()) && digits[whole_digits] >= '5') ++picos;
  if (picos > kMaxDuration) throw beyond();
  return static_cast<Picos>(picos);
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
