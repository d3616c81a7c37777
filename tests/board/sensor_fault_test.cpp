// Faults that users of such ultrasonic modules meet, on the whole image: the
// loop keeps its 110 ms rate and never hangs, and each fault gives the reading
// that the driver's design implies (reasoning beside each case).
#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

// A target at 20.5 in: a healthy module echoes for 20.5 * 148 us = 3,034 us
// (at 20 degC), which the driver reads as 20.5 -> 20 in, 50 cm. Half an inch
// of margin keeps a few microseconds of capture lag from crossing an inch.
constexpr double kTargetInches = 20.5;

struct FaultCase {
  const char* name;
  sim::SensorFault fault;
  double target_inches;
  long cm;  // every report line
};

const FaultCase kCases[] = {
    // Healthy module, for reference.
    {"none", sim::SensorFault::None, kTargetInches, 50},
    // The trigger couples onto the echo line, so the line falls with the
    // trigger, about 10 us before the timer starts. That edge is latched while
    // the echo interrupt is still masked and TriggerPulse clears it before it
    // unmasks, so only the real echo's end is captured: the true distance.
    {"bleed-through", sim::SensorFault::BleedThrough, kTargetInches, 50},
    // No echo pulse: EndTime keeps its preset, a lost ping, 144 in = 365 cm.
    {"silent", sim::SensorFault::Silent, kTargetInches, 365},
    // The line never falls: no edge is captured, a lost ping, 365 cm.
    {"stuck-high", sim::SensorFault::StuckHigh, kTargetInches, 365},
    // The echo rises 2,300 us after the trigger's fall instead of 461 us, that
    // is 2,289 us after the timer start; the driver takes it to rise at 450 us,
    // so the width it measures is 1,839 us too long. For 20 in: 1,839 + 2,960 =
    // 4,799 us, 4,799 / 148 = 32.4 -> 32 in, 32 * 2.54 = 81.28 -> 81 cm.
    {"late-start against 20 in", sim::SensorFault::LateStart, 20.0, 81},
    // The same 1,839 us push a 140 in echo (20,720 us) to 22,559 us, past the
    // 21,312 us of 144 in: an invalid ping, 365.
    {"late-start against 140 in", sim::SensorFault::LateStart, 140.0, 365},
    // The line flips for 5 us, 1 ms after the trigger's fall (989 us after the
    // timer start). Against a target at 20.5 in the echo is high then, so the
    // flip is a dip whose falling edge is the first one after arming: it is
    // taken as the echo's end, 989 - 450 = 539 us, 539 / 148 = 3.6 -> 3 in,
    // 3 * 2.54 = 7.62 -> 7 cm; the real end is ignored.
    {"glitch against 20.5 in", sim::SensorFault::Glitch, kTargetInches, 7},
    // A target at 2.5 in echoes for 370 us, over 169 us before the glitch: the
    // real end comes first and the glitch pulse finds the echo interrupt
    // masked. 370 / 148 = 2.5 -> 2 in, 5 cm.
    {"glitch against 2.5 in", sim::SensorFault::Glitch, 2.5, 5},
};

TEST(SensorFaults, LoopKeepsItsRateAndReportsWhatTheDesignImplies) {
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.sensor.fault = c.fault;
    options.scene = target_at_inches(c.target_inches);
    BootRun run = boot_and_run(options, 4.95);
    ASSERT_GE(run.reports.size(), 3u) << escaped(run.board->console_text());
    for (const ReportLine& r : run.reports) EXPECT_EQ(r.cm, c.cm) << "at " << sim::to_s(r.t) << " s";
    expect_report_period(run.reports, 0.110, 0.0005);
  }
}

}  // namespace
}  // namespace sonvel::board_test
