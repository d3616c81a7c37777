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
  // Any expectation given as an option bounds a run without --time: a CI
  // job must end even when what it waits for never comes.
  if (!timeout_ && !o.time && checker_) timeout_ = kDefaultExpectTimeout;
  // With --time, the run goes on to it once everything expected has come,
  // watching the fail texts to the end.
  const bool to_the_end = o.time.has_value();
  decided_ = [this, to_the_end] { return active_ && (failure().has_value() || (!to_the_end && all_met())); };
  if (runner_) name_ = runner_->scenario().name.empty() ? runner_->scenario().file : runner_->scenario().name;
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

Verdict RunChecks::junit_verdict(const std::string& unmet, const std::string& stopped, double simulated_s) const {
  return Verdict{name_, unmet, stopped, simulated_s};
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
