// SysTick on its own (ARMv7-M SYST_CSR/RVR/CVR; the datasheet's STCTRL,
// STRELOAD, STCURRENT): the count at a read's moment, the 1-to-0 step that
// sets COUNTFLAG and pends exception 15, the reload on the next clock, the
// clear by any STCURRENT write, and the PIOSC/4 reference that RCC.IOSCDIS stops.
#include <gtest/gtest.h>

#include "models_support.hpp"
#include "sonvel/sim/nvic.hpp"
#include "sonvel/sim/systick.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kCtrl = 0x0, kReload = 0x4, kCurrent = 0x8;
constexpr std::uint32_t kEnable = 1, kIntEn = 2, kCore = 4, kCountFlag = 1u << 16;
constexpr Picos kCoreTick = 62'500;     // 16 MHz PIOSC as the processor clock
constexpr Picos kRefTick = 250'000;     // PIOSC / 4
constexpr std::uint32_t kRccIoscDis = 0x078E3AD3;  // RCC's reset value with IOSCDIS

struct SysTickTest : test::ClockedModelTest {
  Nvic nvic;
  SysTick systick{scheduler, sysctl, nvic};
};

TEST_F(SysTickTest, CountsDownFromReloadAndStepsToZeroEveryReloadPlusOneClocks) {
  wr(systick, kReload, 9);
  wr(systick, kCurrent, 0);
  wr(systick, kCtrl, kEnable | kIntEn | kCore);
  // From 0 it loads 9 on the first clock, reaches 0 on the tenth.
  at(kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 9u);
  at(5 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 5u);
  at(10 * kCoreTick - 1);
  EXPECT_FALSE(nvic.pending(Nvic::kSysTick));
  at(10 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 0u);
  EXPECT_TRUE(nvic.pending(Nvic::kSysTick));
  nvic.clear_pending(Nvic::kSysTick);
  at(11 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 9u) << "reloaded on the next clock";
  at(20 * kCoreTick);
  EXPECT_TRUE(nvic.pending(Nvic::kSysTick));
}

TEST_F(SysTickTest, CountFlagClearsOnReadAndOnAnyCurrentWrite) {
  wr(systick, kReload, 3);
  wr(systick, kCtrl, kEnable | kCore);
  at(4 * kCoreTick);
  std::uint32_t peeked = 0;
  ASSERT_EQ(systick.peek(kCtrl, 4, peeked), Access::Ok);
  EXPECT_EQ(peeked & kCountFlag, kCountFlag);
  EXPECT_EQ(rd(systick, kCtrl) & kCountFlag, kCountFlag);
  EXPECT_EQ(rd(systick, kCtrl) & kCountFlag, 0u);
  EXPECT_FALSE(nvic.pending(Nvic::kSysTick)) << "INTEN clear";
  at(8 * kCoreTick);
  wr(systick, kCurrent, 0x1234);
  EXPECT_EQ(rd(systick, kCurrent), 0u);
  EXPECT_EQ(rd(systick, kCtrl) & kCountFlag, 0u);
}

TEST_F(SysTickTest, NewReloadValueIsTakenAtTheNextReload) {
  wr(systick, kReload, 99);
  wr(systick, kCtrl, kEnable | kCore);
  at(51 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 49u);
  wr(systick, kReload, 9);
  at(60 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 40u) << "the count runs on";
  at(100 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 0u) << "49 at clock 51 reaches 0 at clock 100";
  at(101 * kCoreTick);
  EXPECT_EQ(rd(systick, kCurrent), 9u);
}

TEST_F(SysTickTest, ProcessorClockSourceFollowsAClockSwitch) {
  wr(systick, kReload, 0x00FFFFFF);
  wr(systick, kCtrl, kEnable | kCore);
  test::clock_to_50mhz(scheduler, sysctl);  // about 3 ms on PIOSC first
  const std::uint32_t at_switch = rd(systick, kCurrent);
  advance(1000 * 20'000);  // 1000 clocks at 50 MHz
  EXPECT_EQ(at_switch - rd(systick, kCurrent), 1000u);
}

TEST_F(SysTickTest, PioscReferenceRunsAtFourMegahertzAndStopsWithIoscdis) {
  wr(systick, kReload, 999);
  wr(systick, kCtrl, kEnable);
  at(101 * kRefTick);
  EXPECT_EQ(rd(systick, kCurrent), 899u);
  test::clock_to_50mhz(scheduler, sysctl);  // the system clock leaves PIOSC
  wr(sysctl, 0x060, test::kRcc50MHz | 0x2);  // IOSCDIS
  EXPECT_FALSE(sysctl.piosc_running());
  const std::uint32_t stopped = rd(systick, kCurrent);
  advance(100 * kRefTick);
  EXPECT_EQ(rd(systick, kCurrent), stopped) << "PIOSC is off: the reference stops";
  wr(sysctl, 0x060, test::kRcc50MHz);
  advance(10 * kRefTick);
  EXPECT_EQ(rd(systick, kCurrent), stopped - 10) << "and runs again";
}

TEST_F(SysTickTest, IoscdisLeavesPioscRunningWhileTheSystemClockUsesIt) {
  wr(systick, kReload, 999);
  wr(systick, kCtrl, kEnable);
  wr(sysctl, 0x060, kRccIoscDis);
  EXPECT_TRUE(sysctl.piosc_running());
  at(11 * kRefTick);
  EXPECT_EQ(rd(systick, kCurrent), 989u);
}

TEST_F(SysTickTest, ResetStopsTheCounter) {
  wr(systick, kReload, 9);
  wr(systick, kCtrl, kEnable | kIntEn | kCore);
  at(3 * kCoreTick);
  systick.reset();
  EXPECT_EQ(rd(systick, kCtrl), 0x4u) << "STCTRL's reset value: CLK_SRC set";
  EXPECT_EQ(rd(systick, kReload), 0u);
  advance(100 * kCoreTick);
  EXPECT_FALSE(nvic.pending(Nvic::kSysTick));
}

}  // namespace
}  // namespace sonvel::sim
