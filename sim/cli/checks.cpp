#include "checks.hpp"

#include "sonvel/sim/board.hpp"
#include "sonvel/sim/duration.hpp"

namespace sonvel::cli {

using namespace sonvel::sim;

RunChecks::RunChecks(Board& board, const Options& o, std::optional<Scenario> scenario) : board_(board) {
  active_ = o.checks();
  const ConsoleExpectations expectations{o.expect_lines, o.expect_texts, o.fail_texts};
  if (!expectations.empty()) {
    checker_.emplace(expectations);
    board.on_console_byte([this](std::uint8_t byte, Picos) { checker_->feed(byte, board_.now()); });
  }
  if (scenario) runner_ = std::make_unique<ScenarioRunner>(board, std::move(*scenario));
  waits_ = (checker_ && expectations.waits()) || runner_;
  timeout_ = o.timeout;
  if (!timeout_ && runner_) timeout_ = runner_->scenario().timeout;
  if (!timeout_ && !o.time && checker_ && expectations.waits()) timeout_ = kDefaultExpectTimeout;
  decided_ = [this] { return active_ && (failure().has_value() || all_met()); };
}

void RunChecks::start() {
  if (runner_) runner_->start();
}

std::optional<std::string> RunChecks::failure() const {
  if (checker_ && checker_->failure()) return checker_->failure();
  if (runner_ && runner_->failure()) return runner_->failure();
  return std::nullopt;
}

bool RunChecks::all_met() const {
  return waits_ && (!checker_ || checker_->met()) && (!runner_ || runner_->done());
}

std::string RunChecks::verdict(const std::string& stopped, Picos now) const {
  if (!active_) return "";
  if (const auto f = failure()) return *f;
  if (!waits_ || all_met()) return "";
  const std::string pending =
      checker_ && !checker_->met() ? checker_->first_unmet() : runner_->current() + " not done";
  if (stopped != "time") return pending + " (" + stopped + " at " + format_duration(now) + ")";
  if (timeout_ && now >= *timeout_) return pending + " within the timeout of " + format_duration(*timeout_);
  return pending + " by the end of the run (--time " + format_duration(now) + ")";
}

}  // namespace sonvel::cli
