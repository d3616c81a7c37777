// The driver's arithmetic, as a caller of its accessors sees it: the timing
// constants derived from the system clock, the classification of a captured
// echo count into an outcome and a distance, the slew limit, and the
// conversion to centimetres. Evaluations are driven by setting EndTime and
// raising Timer0A's interrupt with the timer itself stopped.
#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

// Timer count values at the 50 MHz clock, worked out from the timing model:
// the interval is 50,000 us, the echo taken to begin 450 us into it, 144 in of
// echo is 21,312 us and the module's own limit is 36,000 us.
constexpr std::uint32_t kTicksPerUs = 50;
constexpr std::uint32_t kStart = 2'500'000 - 450 * kTicksPerUs;    // 2,477,500
constexpr std::uint32_t kMaxEnd = kStart - 21'312 * kTicksPerUs;   // 1,411,900
constexpr std::uint32_t kLimit = kStart - 36'000 * kTicksPerUs;    //   677,500
static_assert(kStart == 2'477'500 && kMaxEnd == 1'411'900 && kLimit == 677'500);

// EndTime for an echo of exactly `inches` inches at 148 us per inch.
constexpr std::uint32_t end_time_for_inches(std::uint32_t inches) {
  return kStart - inches * 148 * kTicksPerUs;
}

DriverState evaluate(Harness& h, std::uint32_t end_time) {
  h.set_var("EndTime", end_time);
  h.raise_irq(kIrqTimer0A);
  h.idle_for(100 * kUs);
  return read_driver_state(h);
}

std::uint32_t outcome_sum(const DriverState& s) { return s.max + s.invalid + s.lost + s.valid; }

TEST(TimingConstants, FollowTheSystemClock) {
  struct Case {
    const char* name;
    bool crystal;
    std::uint32_t clock_config;
    std::uint32_t hz, ticks_per_us, interval, start, limit, max_end;
  };
  const Case cases[] = {
      {"50 MHz", true, kClock50MHz, 50'000'000, 50, 2'500'000, 2'477'500, 677'500, 1'411'900},
      // The crystal never starts: the chip stays on PIOSC.
      {"16 MHz", false, kClock50MHz, 16'000'000, 16, 800'000, 792'800, 216'800, 451'808},
      // 400 MHz / 2 / 3 = 66,666,666 Hz: 66 ticks per us, truncated, so the
      // interval is 3,300,000 ticks (49.5 ms of real time).
      {"66.67 MHz", true, kClock66MHz, 66'666'666, 66, 3'300'000, 3'270'300, 894'300, 1'863'708},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.crystal_starts = c.crystal;
    auto h = make_board(options);
    prepare_port_b_sensor(*h, c.clock_config);
    EXPECT_EQ(h->system_clock_hz(), c.hz);
    EXPECT_EQ(h->var("TICKS_PER_US"), c.ticks_per_us);
    EXPECT_EQ(h->var("PING_INTERVAL_TICKS"), c.interval);
    EXPECT_EQ(h->var("START_TIMER_VALUE"), c.start);
    EXPECT_EQ(h->var("SENSOR_LIMIT_TIMER_VALUE"), c.limit);
    EXPECT_EQ(h->var("MAX_END_TIMER_VALUE"), c.max_end);
  }
}

TEST(IntervalEvaluation, ClassifiesTheFirstEvaluationAfterAReset) {
  enum Outcome { Max, Invalid, Lost, Valid };
  struct Case {
    std::uint32_t end_time;
    Outcome outcome;
    std::int32_t inches;
  };
  const Case cases[] = {
      {0, Max, 144},
      {kLimit - 1, Max, 144},
      {kLimit, Invalid, 144},
      {kMaxEnd - 1, Invalid, 144},
      {kMaxEnd, Lost, 144},         // also what an echo really ending there gives
      {kMaxEnd + 1, Valid, 143},    // 21,311 us
      {2'327'500, Valid, 20},       // 3,000 us
      {2'470'100, Valid, 1},        // 148 us
      {2'470'101, Valid, 0},        // 147 us
      {kStart, Valid, 0},           // 0 us
      // An echo end captured before the moment the echo is taken to begin: a
      // pulse of negative width, read as a target nearer than an inch.
      {kStart + 1, Valid, 0},
      {2'500'000, Valid, 0},
  };
  auto h = make_board();
  prepare_port_b_sensor(*h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_time);
    h->call("ResetCounts");
    const DriverState s = evaluate(*h, c.end_time);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.max, c.outcome == Max ? 1u : 0u);
    EXPECT_EQ(s.invalid, c.outcome == Invalid ? 1u : 0u);
    EXPECT_EQ(s.lost, c.outcome == Lost ? 1u : 0u);
    EXPECT_EQ(s.valid, c.outcome == Valid ? 1u : 0u);
    EXPECT_EQ(s.inches, c.inches);
    EXPECT_EQ(s.end_time, c.end_time) << "the evaluation must not change EndTime";
  }
}

// Sequences of evaluations after one reset: the first two are taken as they
// come; from the third on a distance moves at most 10 in from the one before,
// the 144 in of a failed measurement included. After every evaluation
// PingReceived is the sum of the four outcome counters.
TEST(IntervalEvaluation, SlewLimitFromTheThirdEvaluation) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> end_times;
    std::vector<std::int32_t> inches_after_each;
  };
  const std::uint32_t in20 = end_time_for_inches(20);
  const Case cases[] = {
      {"first evaluation not limited", {end_time_for_inches(100)}, {100}},
      {"second evaluation not limited", {in20, end_time_for_inches(100)}, {20, 100}},
      {"+10 passes", {in20, in20, end_time_for_inches(30)}, {20, 20, 30}},
      {"+11 limited", {in20, in20, end_time_for_inches(31)}, {20, 20, 30}},
      {"-10 passes", {in20, in20, end_time_for_inches(10)}, {20, 20, 10}},
      {"-11 limited", {in20, in20, end_time_for_inches(9)}, {20, 20, 10}},
      {"max moves 10 toward 144", {in20, in20, 0}, {20, 20, 30}},
      {"invalid moves 10 toward 144", {in20, in20, 1'000'000}, {20, 20, 30}},
      {"lost moves 10 toward 144", {in20, in20, kMaxEnd}, {20, 20, 30}},
      {"a run of lost pings climbs by 10", {in20, in20, kMaxEnd, kMaxEnd, kMaxEnd}, {20, 20, 30, 40, 50}},
      {"unchanged EndTime repeats", {in20, in20, in20, in20}, {20, 20, 20, 20}},
  };
  auto h = make_board();
  prepare_port_b_sensor(*h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->call("ResetCounts");
    for (std::size_t i = 0; i < c.end_times.size(); ++i) {
      const DriverState s = evaluate(*h, c.end_times[i]);
      EXPECT_EQ(s.inches, c.inches_after_each[i]) << "evaluation " << i + 1;
      EXPECT_EQ(s.received, i + 1);
      EXPECT_EQ(s.received, outcome_sum(s)) << "evaluation " << i + 1;
    }
  }
}

TEST(Accessors, GetInchesReturnsWholeCentimetres) {
  // inches * 2.54 truncated toward zero; 50 * 2.54 is exactly 127.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 0}, {1, 2}, {13, 33}, {39, 99}, {40, 101}, {50, 127}, {100, 254}, {143, 363}, {144, 365}};
  auto h = make_board();
  boot_to_main(*h);
  for (const auto& [inches, cm] : cases) {
    h->set_var("Inches", static_cast<std::uint32_t>(inches));
    EXPECT_EQ(static_cast<std::int32_t>(h->call("GetInches")), cm) << inches << " in";
    EXPECT_EQ(static_cast<std::int32_t>(h->call("GetInches")), cm) << "second read of " << inches << " in";
  }
}

TEST(Accessors, ResetCountsZeroesCountersAndDistanceButKeepsEndTime) {
  auto h = make_board();
  prepare_port_b_sensor(*h);
  const char* counters[] = {"PingSent", "PingReceived", "PingMax", "PingInvalid", "PingLost", "PingValid", "Inches"};
  for (std::size_t i = 0; i < std::size(counters); ++i) h->set_var(counters[i], 7 + static_cast<std::uint32_t>(i));
  h->set_var("EndTime", 2'327'500);

  h->call("ResetCounts");
  for (const char* getter : {"GetSent", "GetReceived", "GetMax", "GetInvalid", "GetLost", "GetValid", "GetInches"}) {
    EXPECT_EQ(h->call(getter), 0u) << getter;
  }
  EXPECT_EQ(h->var("EndTime"), 2'327'500u);
  EXPECT_EQ(h->var("TICKS_PER_US"), kTicksPerUs);
}

TEST(Accessors, CounterGettersReturnTheirCounter) {
  auto h = make_board();
  boot_to_main(*h);
  const std::pair<const char*, const char*> pairs[] = {
      {"GetSent", "PingSent"}, {"GetReceived", "PingReceived"}, {"GetMax", "PingMax"},
      {"GetInvalid", "PingInvalid"}, {"GetLost", "PingLost"}, {"GetValid", "PingValid"}};
  std::uint32_t value = 11;
  for (const auto& [getter, variable] : pairs) h->set_var(variable, value++);
  value = 11;
  for (const auto& [getter, variable] : pairs) EXPECT_EQ(h->call(getter), value++) << getter;
}

}  // namespace
}  // namespace sonvel::board_test
