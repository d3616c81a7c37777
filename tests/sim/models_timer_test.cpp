// General-purpose timer A: down-counting from the load value one tick per
// system clock, the timeout on the edge at which the count leaves zero
// (load + 1 ticks after the start), periodic reload and one-shot stop.
#include <gtest/gtest.h>

#include <vector>

#include "models_support.hpp"
#include "sonvel/sim/timer.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kCfg = 0x000;
constexpr std::uint32_t kTamr = 0x004;
constexpr std::uint32_t kCtl = 0x00C;
constexpr std::uint32_t kImr = 0x018;
constexpr std::uint32_t kRis = 0x01C;
constexpr std::uint32_t kMis = 0x020;
constexpr std::uint32_t kIcr = 0x024;
constexpr std::uint32_t kTailr = 0x028;
constexpr std::uint32_t kTapr = 0x038;
constexpr std::uint32_t kTar = 0x048;
constexpr std::uint32_t kTav = 0x050;

constexpr Picos kTick16 = 62'500;  // 16 MHz
constexpr Picos kTick50 = 20'000;  // 50 MHz

struct TimerTest : test::ClockedModelTest {
  GpTimer timer{0, scheduler, sysctl, irq_recorder()};

  void start(std::uint32_t tamr, std::uint32_t load) {
    wr(timer, kCfg, 0);
    wr(timer, kTamr, tamr);
    wr(timer, kTailr, load);
    wr(timer, kImr, 1);
    wr(timer, kCtl, 1);
  }
};

TEST_F(TimerTest, PeriodicFiftyMillisecondsAt50MHz) {
  test::clock_to_50mhz(scheduler, sysctl);
  const Picos t0 = scheduler.now();
  start(0x2, 2'500'000);
  EXPECT_EQ(rd(timer, kTav), 2'500'000u);
  at(t0 + kTick50 - 1);
  EXPECT_EQ(rd(timer, kTav), 2'500'000u) << "the first tick has not ended";
  at(t0 + kPicosPerMilli);
  EXPECT_EQ(rd(timer, kTav), 2'450'000u) << "50,000 ticks in 1 ms";
  EXPECT_EQ(rd(timer, kTar), 2'450'000u);
  at(t0 + 2'500'000 * kTick50);
  EXPECT_EQ(rd(timer, kTav), 0u) << "zero at 50 ms";
  at(t0 + 2'500'001 * kTick50 - 1);
  EXPECT_EQ(rd(timer, kRis), 0u);
  EXPECT_TRUE(irq.empty());

  at(t0 + 2'500'001 * kTick50);
  EXPECT_EQ(rd(timer, kRis), 1u);
  EXPECT_EQ(rd(timer, kMis), 1u);
  EXPECT_EQ(rd(timer, kTav), 2'500'000u) << "reloaded";
  ASSERT_EQ(irq.size(), 1u);
  EXPECT_EQ(irq[0], std::make_pair(t0 + 2'500'001 * kTick50, true));
  wr(timer, kIcr, 1);
  EXPECT_EQ(rd(timer, kRis), 0u);

  at(t0 + 2 * 2'500'001 * kTick50);
  EXPECT_EQ(rd(timer, kRis), 1u) << "every load + 1 ticks";
  EXPECT_EQ(irq.size(), 3u);
}

// The count is L - floor(elapsed / tick) at every picosecond: checked on
// either side of tick edges from the first to the last of a full 32-bit
// period, where the elapsed time reaches 2^48 ps.
TEST_F(TimerTest, CountChangesExactlyOnEveryTickEdgeOfAFullPeriod) {
  const std::uint64_t ticks[] = {1, 2, 3, 1000, 65'536, 16'777'216, 1'000'000'007, 4'294'967'295};
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "50 MHz" : "16 MHz");
    if (fast) test::clock_to_50mhz(scheduler, sysctl);
    const Picos tick = fast ? kTick50 : kTick16;
    const Picos t0 = scheduler.now();
    start(0x2, 0xFFFFFFFF);
    for (const std::uint64_t k : ticks) {
      at(t0 + k * tick - 1);
      EXPECT_EQ(rd(timer, kTav), 0xFFFFFFFFu - (k - 1)) << "just before tick edge " << k;
      at(t0 + k * tick);
      EXPECT_EQ(rd(timer, kTav), 0xFFFFFFFFu - k) << "at tick edge " << k;
    }
    wr(timer, kCtl, 0);
  }
}

TEST_F(TimerTest, OneShotStopsAndClearsItsEnable) {
  start(0x1, 1000);
  at(1001 * kTick16 - 1);
  EXPECT_EQ(rd(timer, kRis), 0u);
  at(1001 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
  EXPECT_EQ(rd(timer, kCtl) & 1, 0u);
  EXPECT_FALSE(timer.running());
  wr(timer, kIcr, 1);
  at(5000 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 0u) << "no second timeout";
  EXPECT_EQ(rd(timer, kTav), 1000u);
}

TEST_F(TimerTest, LoadWrittenWhileRunningTakesEffectAtOnce) {
  start(0x2, 1000);
  at(10 * kTick16);
  EXPECT_EQ(rd(timer, kTav), 990u);
  wr(timer, kTailr, 500);
  EXPECT_EQ(rd(timer, kTav), 500u);
  at(10 * kTick16 + 501 * kTick16 - 1);
  EXPECT_EQ(rd(timer, kRis), 0u);
  at(10 * kTick16 + 501 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
}

TEST_F(TimerTest, WithTaildTheNewLoadWaitsForTheNextTimeout) {
  start(0x102, 1000);
  at(10 * kTick16);
  wr(timer, kTailr, 500);
  EXPECT_EQ(rd(timer, kTav), 990u) << "the count goes on";
  at(1001 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
  EXPECT_EQ(rd(timer, kTav), 500u) << "reloaded with the new value";
  wr(timer, kIcr, 1);
  at((1001 + 501) * kTick16 - 1);
  EXPECT_EQ(rd(timer, kRis), 0u);
  at((1001 + 501) * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
}

TEST_F(TimerTest, DisableFreezesTheCountAndEnableRestartsFromTheLoad) {
  start(0x2, 1000);
  at(100 * kTick16);
  wr(timer, kCtl, 0);
  at(5000 * kTick16);
  EXPECT_EQ(rd(timer, kTav), 900u);
  EXPECT_EQ(rd(timer, kRis), 0u);
  wr(timer, kCtl, 1);
  EXPECT_EQ(rd(timer, kTav), 1000u);
}

TEST_F(TimerTest, WritingTheValueRegisterLoadsTheCounter) {
  start(0x2, 1000);
  wr(timer, kTav, 10);
  at(11 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
  EXPECT_EQ(rd(timer, kTav), 1000u);
}

TEST_F(TimerTest, UpCountRunsFromZeroToTheLoad) {
  start(0x12, 100);
  EXPECT_EQ(rd(timer, kTav), 0u);
  at(50 * kTick16);
  EXPECT_EQ(rd(timer, kTav), 50u);
  at(101 * kTick16 - 1);
  EXPECT_EQ(rd(timer, kTav), 100u);
  EXPECT_EQ(rd(timer, kRis), 0u);
  at(101 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
  EXPECT_EQ(rd(timer, kTav), 0u);
}

TEST_F(TimerTest, SixteenBitModeWithThePrescalerAsExtension) {
  wr(timer, kCfg, 4);
  wr(timer, kTamr, 0x2);
  wr(timer, kTapr, 0x01);
  wr(timer, kTailr, 0x0000);
  wr(timer, kCtl, 1);
  EXPECT_EQ(rd(timer, kTav), 0x10000u);
  at(0x10001 * kTick16);
  EXPECT_EQ(rd(timer, kRis), 1u);
}

TEST_F(TimerTest, CountFollowsAChangeOfTheSystemClock) {
  wr(sysctl, 0x060, test::kRccMoscOn);
  at(2 * kPicosPerMilli);
  wr(sysctl, 0x060, test::kRccXtal16Main);
  wr(sysctl, 0x060, 0x018E1D40);  // PLL powered, still bypassed, no divider: 16 MHz
  at(3 * kPicosPerMilli);
  ASSERT_EQ(sysctl.sysclk_hz(), 16'000'000u);
  const Picos t0 = scheduler.now();
  start(0x2, 10'000'000);
  at(t0 + 1000 * kTick16);
  EXPECT_EQ(rd(timer, kTav), 9'999'000u);
  wr(sysctl, 0x060, test::kRcc50MHz);
  ASSERT_EQ(sysctl.sysclk_hz(), 50'000'000u);
  const Picos t1 = scheduler.now();
  at(t1 + kPicosPerMicro);
  EXPECT_EQ(rd(timer, kTav), 9'998'950u) << "50 ticks per microsecond from the switch on";
  at(t1 + 9'999'001 * kTick50 - 1);
  EXPECT_EQ(rd(timer, kRis), 0u);
  at(t1 + 9'999'001 * kTick50);
  EXPECT_EQ(rd(timer, kRis), 1u);
}

TEST_F(TimerTest, RegisterMap) {
  std::uint32_t value = 0;
  EXPECT_EQ(timer.read(0x014, 4, value), Access::NoRegister);
  EXPECT_EQ(timer.read(0x02C, 4, value), Access::Unmodelled);
  EXPECT_EQ(timer.register_name(0x02C), "GPTMTBILR");
  EXPECT_EQ(timer.read(0x010, 4, value), Access::Unmodelled) << "GPTMSYNC, Timer 0 only";
  GpTimer timer1(1, scheduler, sysctl, nullptr);
  EXPECT_EQ(timer1.read(0x010, 4, value), Access::NoRegister);
  EXPECT_EQ(timer1.base(), 0x40031000u);
  EXPECT_EQ(rd(timer, kTailr), 0xFFFFFFFFu) << "reset value";
  ClockGate gate;
  ASSERT_TRUE(timer1.gated(gate));
  EXPECT_EQ(gate.rcgc_offset, 0x604u);
  EXPECT_EQ(gate.bit, 1u);
}

}  // namespace
}  // namespace sonvel::sim
