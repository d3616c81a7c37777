#include "sonvel/sim/assertions.hpp"

#include "sonvel/sim/duration.hpp"
#include "sonvel/sim/escape.hpp"

namespace sonvel::sim {

ConsoleChecker::ConsoleChecker(ConsoleExpectations expectations) : expected_(std::move(expectations)) {
  for (const std::string& text : expected_.texts) texts_.emplace_back(text);
  text_seen_.assign(texts_.size(), false);
  for (const std::string& text : expected_.fail_texts) fail_texts_.emplace_back(text);
}

void ConsoleChecker::feed(std::uint8_t byte, Picos t) {
  if (failure_) return;
  for (TextWatch& watch : fail_texts_) {
    if (watch.feed(byte)) {
      failure_ = "fail text " + in_quotes(watch.text()) + " seen at " + format_duration(t);
      return;
    }
  }
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i].feed(byte)) text_seen_[i] = true;
  }
  if (lines_.feed(byte) && next_line_ < expected_.lines.size() &&
      line_matches(lines_.line(), expected_.lines[next_line_])) {
    ++next_line_;
  }
}

bool ConsoleChecker::met() const {
  if (failure_ || next_line_ < expected_.lines.size()) return false;
  for (const bool seen : text_seen_) {
    if (!seen) return false;
  }
  return true;
}

std::string ConsoleChecker::first_unmet() const {
  if (next_line_ < expected_.lines.size()) {
    return "expected line " + in_quotes(expected_.lines[next_line_]) + " not seen (expect-line " +
           std::to_string(next_line_ + 1) + " of " + std::to_string(expected_.lines.size()) + ")";
  }
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (!text_seen_[i]) return "expected text " + in_quotes(expected_.texts[i]) + " not seen";
  }
  return "";
}

}  // namespace sonvel::sim
