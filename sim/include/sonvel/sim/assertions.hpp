#pragma once
// What a CI run expects of the console: whole lines in order, texts anywhere,
// and texts that must never appear. Fed the console bytes with their times,
// it says when every expectation is met or which failure came first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sonvel/sim/console_text.hpp"
#include "sonvel/sim/time.hpp"

namespace sonvel::sim {

struct ConsoleExpectations {
  std::vector<std::string> lines;       // whole lines, each after the one before
  std::vector<std::string> texts;       // anywhere in the bytes as sent, in any order
  std::vector<std::string> fail_texts;  // any of these, anywhere, fails the run

  bool empty() const { return lines.empty() && texts.empty() && fail_texts.empty(); }
  // Something must be seen: the run can end as soon as it has been.
  bool waits() const { return !lines.empty() || !texts.empty(); }
};

class ConsoleChecker {
 public:
  explicit ConsoleChecker(ConsoleExpectations expectations);

  // `t` is when the byte arrived (a fail text is seen when its last byte has).
  void feed(std::uint8_t byte, Picos t);

  // Every expected line and text has been seen (and no failure).
  bool met() const;
  // A fail text was seen: "fail text 'CM_4: 365' seen at 8.082814 s".
  const std::optional<std::string>& failure() const { return failure_; }
  // The first expectation not yet seen: "expected line ' CM_4: 33' (expect-line 2 of 3)".
  std::string first_unmet() const;

 private:
  ConsoleExpectations expected_;
  ConsoleLines lines_;
  std::size_t next_line_ = 0;
  std::vector<TextWatch> texts_;
  std::vector<bool> text_seen_;
  std::vector<TextWatch> fail_texts_;
  std::optional<std::string> failure_;
};

}  // namespace sonvel::sim
