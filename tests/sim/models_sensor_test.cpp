// The ultrasonic module: echo start delay and width from the distance and the
// speed of sound (148 us per inch at 20 degC, scaled by c = 331.3 + 0.606 T m/s),
// the long pulse when nothing is in range, trigger rules and the module faults.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sonvel/sim/sensor.hpp"

namespace sonvel::sim {
namespace {

constexpr Picos kFall = kPicosPerMilli;  // the trigger falls at 1 ms in every case

struct EchoEdge {
  double us;  // after the trigger's fall
  bool level;
};

struct Bench {
  Scheduler scheduler;
  UltrasonicSensor sensor;
  std::vector<std::pair<Picos, bool>> edges;

  Bench(SensorConfig config, Scene scene) : sensor(scheduler, config, std::move(scene)) {
    sensor.connect_echo([this](bool level) { edges.emplace_back(scheduler.now(), level); });
  }
  void trigger(Picos fall, double width_us) {
    scheduler.advance_to(fall - from_us(width_us));
    sensor.on_trigger(true);
    scheduler.advance_to(fall);
    sensor.on_trigger(false);
  }
  void run_until(Picos t) { scheduler.advance_to(t); }
};

void expect_edges(const std::vector<std::pair<Picos, bool>>& actual, const std::vector<EchoEdge>& expected,
                  const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double us = (static_cast<double>(actual[i].first) - static_cast<double>(kFall)) / 1e6;
    EXPECT_NEAR(us, expected[i].us, 1e-3) << what << ", edge " << i;
    EXPECT_EQ(actual[i].second, expected[i].level) << what << ", edge " << i;
  }
}

TEST(SensorPhysics, MicrosecondsPerInchFollowTheSpeedOfSound) {
  struct Case {
    double celsius;
    double us;
  };
  // 148 * (331.3 + 0.606 * 20) / (331.3 + 0.606 * T)
  for (const Case c : {Case{20.0, 148.0}, Case{0.0, 153.4143}, Case{40.0, 142.9548}}) {
    SensorConfig config;
    config.temperature_c = c.celsius;
    EXPECT_NEAR(config.us_per_inch(), c.us, 1e-3) << c.celsius << " degC";
  }
}

struct EchoCase {
  const char* what;
  const char* scene;
  SensorFault fault;
  double celsius;
  std::vector<EchoEdge> edges;
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, PulseAfterATenMicrosecondTrigger) {
  const EchoCase& c = GetParam();
  SensorConfig config;
  config.fault = c.fault;
  config.temperature_c = c.celsius;
  Bench bench(config, parse_scene(c.scene));
  bench.trigger(kFall, 10.0);
  bench.run_until(kFall + 100 * kPicosPerMilli);
  expect_edges(bench.edges, c.edges, c.what);
  EXPECT_EQ(bench.sensor.measurements(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Echo,
    ::testing::Values(
        // 10 in * 148 us = 1480 us, starting 461 us after the fall
        EchoCase{"10 in", "0s:10in", SensorFault::None, 20.0, {{461, true}, {1941, false}}},
        // 35 cm = 13.7795 in -> 2039.370 us
        EchoCase{"35 cm", "0s:35cm", SensorFault::None, 20.0, {{461, true}, {2500.370, false}}},
        EchoCase{"10 in at 0 degC", "0s:10in", SensorFault::None, 0.0, {{461, true}, {1995.143, false}}},
        EchoCase{"nothing in range", "0s:none", SensorFault::None, 20.0, {{461, true}, {38461, false}}},
        EchoCase{"beyond 4 m", "0s:5m", SensorFault::None, 20.0, {{461, true}, {38461, false}}},
        EchoCase{"silent scene", "0s:silent", SensorFault::None, 20.0, {}},
        EchoCase{"silent module", "0s:10in", SensorFault::Silent, 20.0, {}},
        EchoCase{"late start", "0s:10in", SensorFault::LateStart, 20.0, {{2300, true}, {3780, false}}},
        EchoCase{"glitch inside the echo", "0s:10in", SensorFault::Glitch, 20.0,
                 {{461, true}, {1000, false}, {1005, true}, {1941, false}}},
        // 2 in = 296 us: the echo is over before the glitch
        EchoCase{"glitch after a short echo", "0s:2in", SensorFault::Glitch, 20.0,
                 {{461, true}, {757, false}, {1000, true}, {1005, false}}},
        EchoCase{"bleed-through", "0s:10in", SensorFault::BleedThrough, 20.0,
                 {{-10, true}, {0, false}, {461, true}, {1941, false}}},
        EchoCase{"stuck high", "0s:10in", SensorFault::StuckHigh, 20.0, {{-10, true}}}));

TEST(SensorTrigger, ShorterThanTenMicrosecondsIsIgnored) {
  Bench bench({}, parse_scene("0s:10in"));
  bench.trigger(kFall, 9.99);
  bench.run_until(kFall + 50 * kPicosPerMilli);
  EXPECT_TRUE(bench.edges.empty());
  EXPECT_EQ(bench.sensor.measurements(), 0u);
}

TEST(SensorTrigger, TriggerDuringAMeasurementIsIgnored) {
  Bench bench({}, parse_scene("0s:10in"));
  bench.trigger(kFall, 10.0);
  bench.trigger(kFall + 1 * kPicosPerMilli, 10.0);  // the echo is still high
  EXPECT_EQ(bench.sensor.measurements(), 1u);
  bench.trigger(kFall + 3 * kPicosPerMilli, 10.0);  // the echo ended at 1941 us
  EXPECT_EQ(bench.sensor.measurements(), 2u);
  bench.run_until(kFall + 10 * kPicosPerMilli);
  EXPECT_EQ(bench.edges.size(), 4u);
}

TEST(SensorScene, DistanceIsTheSceneEntryAtTheTriggersFall) {
  Bench bench({}, parse_scene("0s:10in,500ms:none"));
  bench.trigger(kFall, 10.0);
  const Picos second = 600 * kPicosPerMilli;
  bench.trigger(second, 10.0);
  bench.run_until(second + 50 * kPicosPerMilli);
  ASSERT_EQ(bench.edges.size(), 4u);
  EXPECT_EQ(bench.edges[1].first - bench.edges[0].first, from_us(1480));
  EXPECT_EQ(bench.edges[3].first - bench.edges[2].first, from_us(38000));
}

TEST(SensorManual, DisabledSensorDoesNotAnswer) {
  Bench bench({}, parse_scene("0s:10in"));
  bench.sensor.set_enabled(false);
  bench.trigger(kFall, 10.0);
  bench.run_until(kFall + 50 * kPicosPerMilli);
  EXPECT_TRUE(bench.edges.empty());
  EXPECT_EQ(bench.sensor.measurements(), 0u);
}

TEST(SensorFaultNames, ParseEveryNameAndRejectOthers) {
  EXPECT_EQ(parse_sensor_fault("none"), SensorFault::None);
  EXPECT_EQ(parse_sensor_fault("bleed-through"), SensorFault::BleedThrough);
  EXPECT_EQ(parse_sensor_fault("silent"), SensorFault::Silent);
  EXPECT_EQ(parse_sensor_fault("stuck-high"), SensorFault::StuckHigh);
  EXPECT_EQ(parse_sensor_fault("late-start"), SensorFault::LateStart);
  EXPECT_EQ(parse_sensor_fault("glitch"), SensorFault::Glitch);
  try {
    parse_sensor_fault("noisy");
    FAIL() << "accepted an unknown fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("bleed-through"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sonvel::sim
