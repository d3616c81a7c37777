// One measurement at a time, as the application takes it (Ping_Init,
// Continual_Ping, GetInches, Stop_Ping), against the sensor model or against an
// echo line driven by the test: what distance comes out, which outcome is
// counted, and how the capture treats edges outside the armed window.
#include <algorithm>

#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

constexpr std::uint32_t kMaxEnd50MHz = 1'411'900;

// Targets at the middle of an inch: the echo lasts d * 148 us at 20 degC, the
// driver divides the measured width by 148 and truncates, so a few
// microseconds of capture lag or of trigger-to-timer offset cannot cross an inch.
TEST(Ranging, TargetsWithinRangeGiveWholeInchesAndCentimetres) {
  struct Case {
    double inches;          // distance of the target
    std::int32_t whole_in;  // trunc(width / 148 us)
    std::int32_t cm;        // trunc(whole_in * 2.54)
  };
  const Case cases[] = {
      {0.5, 0, 0},     // nearer than an inch: a 12-character report line of 0
      {1.5, 1, 2},   {13.5, 13, 33},  {20.5, 20, 50},   {39.5, 39, 99},
      {40.5, 40, 101}, {50.5, 50, 127}, {100.5, 100, 254}, {143.5, 143, 363},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inches) + " in");
    HarnessOptions options;
    options.scene = target_at_inches(c.inches);
    auto h = make_board(options);
    prepare_port_b_sensor(*h);
    const Measurement m = measure_on_port_b(*h);
    EXPECT_EQ(m.state.valid, 1u);
    EXPECT_EQ(m.state.inches, c.whole_in);
    EXPECT_EQ(m.cm, c.cm);
    EXPECT_EQ(m.state.sent, 1u);
    EXPECT_EQ(m.state.received, 1u);
  }
}

// Every failed measurement reads 144 in, 365 cm, and counts its own outcome.
TEST(Ranging, NoUsableEchoReads365WithItsOwnOutcome) {
  enum Outcome { Max, Invalid, Lost };
  struct Case {
    const char* name;
    sim::Scene scene;
    Outcome outcome;
  };
  const Case cases[] = {
      // The module's own 38 ms pulse: longer than its 36 ms limit.
      {"nothing in range", scene_of(sim::SceneEntry::Target::None), Max},
      // 150 in (3.81 m, inside the module's 4 m) echoes for 22,200 us: beyond
      // the 21,312 us of 144 in but within the 36 ms limit.
      {"target at 150 in", target_at_inches(150), Invalid},
      // No falling edge at all: EndTime keeps its preset.
      {"silent module", scene_of(sim::SceneEntry::Target::Silent), Lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.scene = c.scene;
    auto h = make_board(options);
    prepare_port_b_sensor(*h);
    const Measurement m = measure_on_port_b(*h);
    EXPECT_EQ(m.cm, 365);
    EXPECT_EQ(m.state.inches, 144);
    EXPECT_EQ(m.state.max, c.outcome == Max ? 1u : 0u);
    EXPECT_EQ(m.state.invalid, c.outcome == Invalid ? 1u : 0u);
    EXPECT_EQ(m.state.lost, c.outcome == Lost ? 1u : 0u);
    EXPECT_EQ(m.state.valid, 0u);
    EXPECT_EQ(m.state.received, 1u);
    if (c.outcome == Lost) {
      EXPECT_EQ(m.state.end_time, kMaxEnd50MHz);
    }
  }
}

// With the sensor disconnected the test drives the echo line itself. Times
// are taken from the timer start that TriggerPulse makes, seen as the write
// that sets GPTMCTL.TAEN.
class ManualEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.sensor_connected = false;
    h = make_board(options);
    h->on_mmio([this](const sim::MmioAccess& a) {
      if (a.write && a.address == kGptmCtl && (a.value & 1u) != 0) timer_start = a.t;
    });
    prepare_port_b_sensor(*h);
  }

  // Arms one measurement (reset, trigger pulse, timer, echo interrupt).
  void arm() {
    h->call("ResetCounts");
    h->call("TriggerPulse", {kPortB, kTrigPin, kEchoPin, kTrigPin});
    ASSERT_NE(timer_start, 0u) << "TriggerPulse did not start Timer0A";
  }

  // Drives a high pulse on the echo pin whose falling edge ends an echo of
  // `inches` (148 us each) taken to begin 450 us after the timer start; the
  // pulse rises `rise_inches` into that echo (negative: before it begins).
  void echo_ends_at_inches(char port, unsigned pin, double inches, double rise_inches = -0.5) {
    const double start_s = sim::to_s(timer_start) + 450 * kUs;
    h->drive_pin(port, pin, std::max(h->now_s(), start_s + rise_inches * 148 * kUs), true);
    h->drive_pin(port, pin, start_s + inches * 148 * kUs, false);
  }

  std::unique_ptr<Harness> h;
  Picos timer_start = 0;
};

// Set-up alone arms nothing: no trigger pulse, the timer stopped, and echo
// edges find both driver interrupts masked.
TEST_F(ManualEcho, PingInitAloneArmsNothing) {
  h->drive_pin('B', 5, h->now_s() + 1 * kMs, true);
  h->drive_pin('B', 5, h->now_s() + 2 * kMs, false);
  h->idle_for(120 * kMs);
  EXPECT_TRUE(high_pulses(h->pin_history('B', 4)).empty()) << "a trigger pulse during set-up";
  EXPECT_FALSE(h->pin_level('B', 4));
  EXPECT_EQ(h->peek(kGptmCtl) & 1u, 0u);
  EXPECT_TRUE(h->exceptions().empty()) << "exception " << h->exceptions().front().exception << " ran";
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.received, 0u);
  EXPECT_EQ(s.end_time, 0u);
}

TEST_F(ManualEcho, OnlyTheFirstFallingEdgeInAnIntervalCounts) {
  arm();
  echo_ends_at_inches('B', 5, 20.5);
  echo_ends_at_inches('B', 5, 40.5, 30);  // a second pulse, from 30 to 40.5 in
  ASSERT_EQ(high_pulses(h->pin_history('B', 5)).size(), 0u);  // none driven yet
  h->idle_for(60 * kMs);  // one timeout at 50 ms
  ASSERT_EQ(high_pulses(h->pin_history('B', 5)).size(), 2u) << "two falling edges in the interval";
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.received, 1u);
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.inches, 20);
}

// Both driver interrupts run at the same priority, so when the echo and the
// timeout are pending together the lower number, the echo (vector 17), goes
// first and the evaluation sees its capture. Pended here right after arming,
// the capture is a count above START_TIMER_VALUE: valid, 0 in. Taken the
// other way round the evaluation would find the preset: lost, 144 in.
TEST_F(ManualEcho, EchoPendingWithTheTimeoutIsCapturedBeforeTheEvaluation) {
  arm();
  h->raise_irq(kIrqTimer0A);
  h->raise_irq(kIrqGpioB);
  h->idle_for(100 * kUs);
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.received, 1u);
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.inches, 0);
  EXPECT_GT(s.end_time, 2'477'500u);
}

TEST_F(ManualEcho, AnEdgeLatchedBeforeArmingIsNotCaptured) {
  h->drive_pin('B', 5, h->now_s() + 1 * kUs, true);
  h->drive_pin('B', 5, h->now_s() + 2 * kUs, false);
  h->idle_for(10 * kUs);
  arm();
  h->idle_for(60 * kMs);
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.received, 1u);
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.end_time, kMaxEnd50MHz);
  EXPECT_EQ(s.inches, 144);
}

// Left running, the timer times out every 50 ms and each timeout is one more
// evaluation of the same EndTime; a stop ends that, and a second stop changes
// nothing.
TEST_F(ManualEcho, StopPingTwiceLeavesTheDriverStoppedAndItsResults) {
  arm();
  echo_ends_at_inches('B', 5, 20.5);
  h->idle_for(160 * kMs);  // timeouts at 50, 100 and 150 ms
  const DriverState running = read_driver_state(*h);
  EXPECT_EQ(running.received, 3u);
  EXPECT_EQ(running.valid, 3u);
  EXPECT_EQ(running.inches, 20);

  h->call("Stop_Ping", {kPortB, kTrigPin, kEchoPin});
  const DriverState stopped = read_driver_state(*h);
  const std::size_t exceptions = h->exceptions().size();
  h->call("Stop_Ping", {kPortB, kTrigPin, kEchoPin});
  h->drive_pin('B', 5, h->now_s() + 1 * kMs, true);
  h->drive_pin('B', 5, h->now_s() + 2 * kMs, false);
  h->idle_for(120 * kMs);

  const DriverState after = read_driver_state(*h);
  EXPECT_EQ(after.received, stopped.received);
  EXPECT_EQ(after.valid, stopped.valid);
  EXPECT_EQ(after.inches, stopped.inches);
  EXPECT_EQ(after.end_time, stopped.end_time);
  EXPECT_EQ(h->exceptions().size(), exceptions) << "a driver interrupt ran after Stop_Ping";
  EXPECT_EQ(h->peek(kGptmCtl) & 1u, 0u) << "Timer0A still enabled";
}

TEST_F(ManualEcho, PingInitWhileArmedAbandonsTheMeasurement) {
  arm();
  const DriverState armed = read_driver_state(*h);
  h->call("Ping_Init", {kPortB, kTrigPin, kEchoPin, kPeriphGpioB, kIntGpioB,
                        handler_address(*h, "GPIOBIntHandler")});
  echo_ends_at_inches('B', 5, 20.5);
  h->idle_for(120 * kMs);
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.received, 0u) << "a timeout was evaluated after Ping_Init";
  EXPECT_EQ(s.end_time, armed.end_time) << "an echo was captured after Ping_Init";
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(h->peek(kGptmCtl) & 1u, 0u);
}

// A sensor on port E: trigger PE4, echo on the pin Ping_Init is given, served
// by GPIOEIntHandler through the mask stored in PIN.
TEST_F(ManualEcho, SensorOnPortEIsCapturedThroughPin) {
  struct Case {
    unsigned echo_pin;
    double inches;
    std::int32_t whole_in;
  };
  const Case cases[] = {{5, 30.5, 30}, {3, 60.5, 60}};
  h->watch_pin('E', 4);
  for (const Case& c : cases) {
    SCOPED_TRACE("echo on PE" + std::to_string(c.echo_pin));
    const std::uint32_t echo_mask = 1u << c.echo_pin;
    h->call("Ping_Init", {kPortE, kTrigPin, echo_mask, kPeriphGpioE, kIntGpioE,
                          handler_address(*h, "GPIOEIntHandler")});
    EXPECT_EQ(h->read8(h->symbol("PIN")), echo_mask);
    EXPECT_EQ(h->read32(kRamVectors + 4 * kIntGpioE), handler_address(*h, "GPIOEIntHandler"));

    const std::size_t triggers_before = high_pulses(h->pin_history('E', 4)).size();
    h->call("ResetCounts");
    h->call("TriggerPulse", {kPortE, kTrigPin, echo_mask, kTrigPin});
    echo_ends_at_inches('E', c.echo_pin, c.inches);
    h->idle_for(60 * kMs);
    h->call("Stop_Ping", {kPortE, kTrigPin, echo_mask});

    EXPECT_EQ(high_pulses(h->pin_history('E', 4)).size(), triggers_before + 1) << "one trigger pulse on PE4";
    const DriverState s = read_driver_state(*h);
    EXPECT_EQ(s.valid, 1u);
    EXPECT_EQ(s.inches, c.whole_in);
  }
}

// The loop resets the driver before every measurement, so the slew limit
// never holds a reading back: when the target moves from 20.5 in to 100.5 in
// the reports go from 50 straight to 254, with nothing in between.
TEST(Ranging, ReportsFollowAMovedTargetAtOnce) {
  HarnessOptions options;
  options.scene = target_at_inches(20.5);
  sim::SceneEntry moved = target_at_inches(100.5)[0];
  moved.at = sim::from_s(4.75);
  options.scene.push_back(moved);
  const BootRun run = boot_and_run(options, 5.2);
  std::vector<long> seen;
  for (const ReportLine& r : run.reports) seen.push_back(r.cm);
  const auto first_far = std::find(seen.begin(), seen.end(), 254L);
  ASSERT_NE(first_far, seen.end()) << "no report of the moved target";
  EXPECT_GE(first_far - seen.begin(), 2) << "too few reports of the first position";
  EXPECT_TRUE(std::all_of(seen.begin(), first_far, [](long cm) { return cm == 50; }));
  EXPECT_TRUE(std::all_of(first_far, seen.end(), [](long cm) { return cm == 254; }));
  EXPECT_GE(seen.end() - first_far, 2);
}

// After a mixed sequence of real measurements without resets in between the
// counters add up: each timeout is one evaluation with exactly one outcome.
TEST(Ranging, PingReceivedIsTheSumOfTheOutcomesOverMeasurements) {
  HarnessOptions options;
  // 0-60 ms 20.5 in, then nothing in range, then a silent module, then 150 in.
  sim::Scene scene = target_at_inches(20.5);
  for (auto [at_ms, target] : {std::pair{60.0, sim::SceneEntry::Target::None},
                               std::pair{120.0, sim::SceneEntry::Target::Silent}}) {
    sim::SceneEntry e = scene_of(target)[0];
    e.at = sim::from_s(at_ms * kMs);
    scene.push_back(e);
  }
  sim::SceneEntry far = target_at_inches(150)[0];
  far.at = sim::from_s(180 * kMs);
  scene.push_back(far);
  options.scene = scene;
  auto h = make_board(options);
  prepare_port_b_sensor(*h);

  h->call("ResetCounts");
  std::uint32_t sum = 0;
  for (double at_ms : {0.0, 60.0, 120.0, 180.0}) {
    h->idle_for(std::max(0.0, at_ms * kMs + 1 * kMs - h->now_s()));
    h->call("TriggerPulse", {kPortB, kTrigPin, kEchoPin, kTrigPin});
    h->idle_for(51 * kMs);
    h->call("Stop_Ping", {kPortB, kTrigPin, kEchoPin});
    const DriverState s = read_driver_state(*h);
    EXPECT_EQ(s.received, ++sum);
    EXPECT_EQ(s.max + s.invalid + s.lost + s.valid, s.received) << "after the ping at " << at_ms << " ms";
  }
  const DriverState s = read_driver_state(*h);
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.max, 1u);
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.invalid, 1u);
  EXPECT_EQ(s.sent, 4u);
}

}  // namespace
}  // namespace sonvel::board_test
