// Timing of the whole image as a user at the board sees it: the 4.5 s LED, the
// first report after the banner, one report per cycle, the trigger pulse, and
// the same with the crystal never starting (the chip stays on its 16 MHz PIOSC).
#include <algorithm>

#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

// A target 13.5 in away: 13 whole inches, 13 * 2.54 = 33.02, reported as 33.
constexpr double kTargetInches = 13.5;

BootRun boot_with_target(bool crystal_starts, double seconds) {
  HarnessOptions options;
  options.crystal_starts = crystal_starts;
  options.scene = target_at_inches(kTargetInches);
  return boot_and_run(options, seconds);
}

double seconds_between(Picos from, Picos to) { return sim::to_s(to - from); }

void expect_led_on_for_4_5_s(const Harness& h) {
  const std::vector<sim::Edge>& led = h.pin_history('F', 1);
  const std::vector<Pulse> pulses = high_pulses(led);
  ASSERT_EQ(pulses.size(), 1u) << "the LED should light once";
  EXPECT_EQ(led.back().level, false);
  // 1.5 delay counts per Hz of clock at 3 cycles each: 4.5 s at any clock; the
  // calls around the delay add microseconds.
  EXPECT_NEAR(sim::to_s(pulses[0].fall - pulses[0].rise), 4.5, 0.001);
}

// At 50 MHz. The banner's 26 characters hold UARTprintf until the last ten fit
// the FIFO (about 9.4 ms), then come 4.5 s of LED, set-up, the 20 us trigger
// and the 50 ms interval before the first report: 4.56 s after the banner.
// A cycle is set-up, trigger, the 50 ms interval, the report and the pause of
// 1,000,000 * 3 cycles = 60 ms: 110 ms and a fraction of a millisecond.
TEST(Timing, At50MHz) {
  BootRun run = boot_with_target(true, 4.95);
  Harness& h = *run.board;
  EXPECT_EQ(h.system_clock_hz(), 50'000'000u);

  expect_led_on_for_4_5_s(h);
  ASSERT_FALSE(run.reports.empty()) << escaped(h.console_text());
  EXPECT_EQ(escaped(h.console_text().substr(kBanner.size(), 13)), escaped("\r\n CM_4: 33\r\n"));
  for (const ReportLine& r : run.reports) EXPECT_EQ(r.cm, 33) << "at " << sim::to_s(r.t) << " s";
  const double first_report = seconds_between(run.banner_start, run.reports[0].t);
  EXPECT_GE(first_report, 4.555);
  EXPECT_LE(first_report, 4.565);
  expect_report_period(run.reports, 0.110, 0.0005);

  // The timer is stopped after the first evaluation of each cycle: one
  // interval handler run per report (the last cycle may not have printed yet).
  std::size_t evaluations = 0;
  for (const auto& e : h.exceptions()) evaluations += e.exception == 35 ? 1 : 0;
  EXPECT_GE(evaluations, run.reports.size());
  EXPECT_LE(evaluations, run.reports.size() + 1);

  // Trigger: 166 delay counts = 498 cycles = 9.96 us high, plus the calls
  // around the delay; then at least as long low before the timer starts.
  const std::vector<Pulse> triggers = high_pulses(h.pin_history('B', 4));
  ASSERT_GE(triggers.size(), run.reports.size());
  for (const Pulse& p : triggers) {
    EXPECT_GE(p.width_us(), 9.96);
    EXPECT_LE(p.width_us(), 11.0);
    const auto start = std::upper_bound(run.timer_starts.begin(), run.timer_starts.end(), p.fall);
    ASSERT_NE(start, run.timer_starts.end()) << "no timer start after the trigger at " << sim::to_s(p.fall);
    const double low_us = sim::to_us(*start - p.fall);
    EXPECT_GE(low_us, 9.96);
    EXPECT_LE(low_us, 20.0);
  }
}

// PIOSC at 16 MHz: the blink count follows the clock (24,000,000 counts), the
// UART never used the system clock, and the interval is 800,000 ticks = 50 ms;
// only the pause grows, 1,000,000 * 3 cycles / 16 MHz = 187.5 ms, so a cycle is
// 237.5 ms and a little more.
TEST(Timing, CrystalThatNeverStartsLeavesTheChipAt16MHz) {
  BootRun run = boot_with_target(false, 5.35);
  Harness& h = *run.board;
  EXPECT_EQ(h.system_clock_hz(), 16'000'000u);

  expect_led_on_for_4_5_s(h);
  EXPECT_NEAR(mean_bit_time_us(h.pin_history('B', 1)), kBitTimeUs, kBitTimeToleranceUs);
  // The blink and the interval do not depend on the clock, so the first report
  // comes as at 50 MHz; the driver's constants follow the clock, so the
  // distance reads the same.
  ASSERT_FALSE(run.reports.empty()) << escaped(h.console_text());
  const double first_report = seconds_between(run.banner_start, run.reports[0].t);
  EXPECT_GE(first_report, 4.555);
  EXPECT_LE(first_report, 4.565);
  for (const ReportLine& r : run.reports) EXPECT_EQ(r.cm, 33) << "at " << sim::to_s(r.t) << " s";
  expect_report_period(run.reports, 0.2375, 0.0015);
}

}  // namespace
}  // namespace sonvel::board_test
