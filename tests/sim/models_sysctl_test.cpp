// System control: RCC/RCC2 decoded into the system clock, oscillator and PLL
// start-up, clock gates and ready bits. Expected values from the TM4C123GH6PM
// datasheet's register descriptions and clock tree.
#include <gtest/gtest.h>

#include <vector>

#include "models_support.hpp"
#include "sonvel/sim/sysctl.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kRis = 0x050;
constexpr std::uint32_t kImc = 0x054;
constexpr std::uint32_t kMisc = 0x058;
constexpr std::uint32_t kRcc = 0x060;
constexpr std::uint32_t kRcc2 = 0x070;
constexpr std::uint32_t kPllstat = 0x168;

struct SysctlTest : test::ClockedModelTest {
  // Advances in steps of 1 us until `done`, for at most 20 ms (far beyond
  // what a crystal or the PLL takes to start); false when it never was.
  template <typename Done>
  bool wait_for(Done done) {
    for (Picos waited = 0; waited <= 20 * kPicosPerMilli; waited += kPicosPerMicro) {
      if (done()) return true;
      advance(kPicosPerMicro);
    }
    return false;
  }
};

TEST_F(SysctlTest, ResetRunsFromPioscAt16MHz) {
  EXPECT_EQ(rd(sysctl, kRcc), 0x078E3AD1u);
  EXPECT_EQ(rd(sysctl, kRcc2), 0x07C06810u);
  EXPECT_EQ(sysctl.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(rd(sysctl, kRis), 0u);
}

TEST_F(SysctlTest, FirmwareSequenceReaches50MHzThroughTheExpectedSteps) {
  std::vector<std::uint32_t> changes;
  sysctl.on_sysclk_change([&](std::uint32_t hz) { changes.push_back(hz); });

  // The datasheet gives no start-up figure a test could hold the model to: a
  // crystal and the PLL take time, and firmware waits for their status bits.
  // Each bit is clear when its source is started and set later, the PLL's in
  // RIS.PLLLRIS and PLLSTAT.LOCK together.
  wr(sysctl, kRcc, test::kRccMoscOn);
  EXPECT_EQ(rd(sysctl, kRis) & 0x100, 0u) << "crystal not yet settled";
  EXPECT_EQ(sysctl.sysclk_hz(), 16'000'000u) << "PIOSC until the crystal is selected";
  ASSERT_TRUE(wait_for([&] { return (rd(sysctl, kRis) & 0x100) != 0; })) << "MOSCPUPRIS once the crystal runs";

  wr(sysctl, kRcc, test::kRccXtal16Main);
  EXPECT_EQ(sysctl.sysclk_hz(), 16'000'000u) << "16 MHz crystal, bypassed, no divider";
  wr(sysctl, kRcc, test::kRccPllSysdiv4Bypassed);
  EXPECT_EQ(sysctl.sysclk_hz(), 4'000'000u) << "crystal / (SYSDIV 3 + 1) while the PLL is bypassed";

  EXPECT_EQ(rd(sysctl, kRis) & 0x40, 0u);
  EXPECT_EQ(rd(sysctl, kPllstat), 0u);
  ASSERT_TRUE(wait_for([&] { return (rd(sysctl, kRis) & 0x40) != 0 || rd(sysctl, kPllstat) != 0; }));
  EXPECT_EQ(rd(sysctl, kRis) & 0x40, 0x40u) << "PLLLRIS when the PLL locks";
  EXPECT_EQ(rd(sysctl, kPllstat), 1u) << "PLLSTAT.LOCK at the same moment";

  wr(sysctl, kRcc, test::kRcc50MHz);
  EXPECT_EQ(sysctl.sysclk_hz(), 50'000'000u) << "400 MHz / 2 / 4";
  EXPECT_EQ(changes, (std::vector<std::uint32_t>{4'000'000, 50'000'000}));
}

// Each configuration is written after the crystal has started; the PLL is
// given time to lock. Frequencies from the clock tree: PLL 400 MHz, halved
// unless DIV400, divided by SYSDIV + 1.
struct ClockCase {
  const char* what;
  std::uint32_t rcc2;
  std::uint32_t rcc;
  std::uint32_t hz;
};

class ClockTable : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockTable, SystemClockFollowsRccAndRcc2) {
  const ClockCase& c = GetParam();
  Scheduler scheduler;
  SystemControl sysctl(scheduler, {});
  wr(sysctl, kRcc, test::kRccMoscOn);
  scheduler.advance_to(2 * kPicosPerMilli);
  wr(sysctl, kRcc2, c.rcc2);
  wr(sysctl, kRcc, c.rcc);
  scheduler.advance_to(4 * kPicosPerMilli);
  EXPECT_EQ(sysctl.sysclk_hz(), c.hz) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, ClockTable,
    ::testing::Values(
        ClockCase{"PLL, SYSDIV 3", 0x07C06810, 0x01CE1540, 50'000'000},
        ClockCase{"PLL, SYSDIV 4", 0x07C06810, 0x024E1540, 40'000'000},
        ClockCase{"PLL, SYSDIV 2 truncates", 0x07C06810, 0x014E1540, 66'666'666},
        ClockCase{"PLL from PIOSC", 0x07C06810, 0x01CE1550, 50'000'000},
        ClockCase{"XTAL says 8 MHz, crystal is 16 MHz", 0x07C06810, 0x01CE1380, 100'000'000},
        ClockCase{"main oscillator bypassed, SYSDIV 1", 0x07C06810, 0x00C02D40, 8'000'000},
        ClockCase{"PIOSC / 4", 0x07C06810, 0x00002D60, 4'000'000},
        ClockCase{"LFIOSC", 0x07C06810, 0x00002D70, 30'000},
        ClockCase{"RCC2: PLL, SYSDIV2 4", 0x82000000, 0x01CE1540, 40'000'000},
        ClockCase{"RCC2: DIV400, SYSDIV2 2, LSB 0", 0xC1000000, 0x01CE1540, 80'000'000},
        ClockCase{"RCC2: DIV400, SYSDIV2 4, LSB 1", 0xC2400000, 0x01CE1540, 40'000'000},
        ClockCase{"RCC2: 32.768 kHz oscillator", 0x80002870, 0x01CE1540, 32'768},
        ClockCase{"PLL selected but powered down: no switch", 0x07C06810, 0x01CE3540, 16'000'000}));

TEST(SysctlNoCrystal, StaysOnPioscAndNeverReportsTheOscillatorOrPll) {
  Scheduler scheduler;
  SystemControl sysctl(scheduler, {.crystal_starts = false});
  wr(sysctl, kRcc, test::kRccMoscOn);
  wr(sysctl, kRcc, test::kRccXtal16Main);
  wr(sysctl, kRcc, test::kRcc50MHz);
  scheduler.advance_to(100 * kPicosPerMilli);
  EXPECT_EQ(rd(sysctl, kRis) & 0x140, 0u);
  EXPECT_EQ(rd(sysctl, kPllstat), 0u);
  EXPECT_EQ(sysctl.sysclk_hz(), 16'000'000u);
}

TEST_F(SysctlTest, MiscShowsMaskedStatusAndClearsByWritingOne) {
  wr(sysctl, kRcc, test::kRccMoscOn);
  advance(2 * kPicosPerMilli);
  EXPECT_EQ(rd(sysctl, kMisc), 0u) << "not enabled in IMC";
  wr(sysctl, kImc, 0x100);
  EXPECT_EQ(rd(sysctl, kMisc), 0x100u);
  wr(sysctl, kMisc, 0x40);  // another bit: MOSCPUPRIS stays
  EXPECT_EQ(rd(sysctl, kRis), 0x100u);
  wr(sysctl, kMisc, 0x100);
  EXPECT_EQ(rd(sysctl, kRis), 0u);
}

TEST_F(SysctlTest, PeripheralReadyThreeClocksAfterTheGateOpens) {
  const ClockGate gpiob{0x608, 1};
  wr(sysctl, 0x608, 0x02);
  EXPECT_FALSE(sysctl.clocked(gpiob));
  EXPECT_EQ(rd(sysctl, 0xA08), 0u);
  advance(3 * 62'500 - 1);  // three periods of 16 MHz
  EXPECT_EQ(rd(sysctl, 0xA08), 0u);
  advance(1);
  EXPECT_EQ(rd(sysctl, 0xA08), 0x02u);
  EXPECT_TRUE(sysctl.clocked(gpiob));

  wr(sysctl, 0x608, 0x00);
  EXPECT_EQ(rd(sysctl, 0xA08), 0u) << "closing the gate drops ready at once";
  EXPECT_FALSE(sysctl.clocked(gpiob));
}

TEST_F(SysctlTest, LegacyGateRegistersMapOntoTheSameBits) {
  wr(sysctl, 0x104, (1u << 1) | (1u << 16));  // RCGC1: UART1, TIMER0
  wr(sysctl, 0x108, 1u << 5);                 // RCGC2: GPIOF
  EXPECT_EQ(rd(sysctl, 0x618), 0x02u);
  EXPECT_EQ(rd(sysctl, 0x604), 0x01u);
  EXPECT_EQ(rd(sysctl, 0x608), 0x20u);
  wr(sysctl, 0x608, 0x21);
  EXPECT_EQ(rd(sysctl, 0x108), 0x21u);
  advance(kPicosPerMicro);
  EXPECT_TRUE(sysctl.clocked({0x618, 1}));
  EXPECT_TRUE(sysctl.clocked({0x604, 0}));
  EXPECT_TRUE(sysctl.clocked({0x608, 0}));
  EXPECT_FALSE(sysctl.clocked({0x608, 1}));
}

TEST_F(SysctlTest, PresentRegistersAndDeviceIdentification) {
  EXPECT_EQ(rd(sysctl, 0x308), 0x3Fu) << "PPGPIO: ports A-F";
  EXPECT_EQ(rd(sysctl, 0x304), 0x3Fu) << "PPTIMER: timers 0-5";
  EXPECT_EQ(rd(sysctl, 0x318), 0xFFu) << "PPUART: UART0-7";
  EXPECT_EQ(rd(sysctl, 0x004), 0x10A1606Eu) << "DID1 of the TM4C123GH6PM";
  wr(sysctl, 0x608, 0xFF);
  EXPECT_EQ(rd(sysctl, 0x608), 0x3Fu) << "no gate bits for absent ports";
}

TEST_F(SysctlTest, UnmodelledAndMissingRegisters) {
  std::uint32_t value = 0;
  EXPECT_EQ(sysctl.read(0x010, 4, value), Access::Unmodelled);
  EXPECT_EQ(sysctl.register_name(0x010), "DC1");
  EXPECT_EQ(sysctl.write(0x600, 4, 1), Access::Unmodelled);
  EXPECT_EQ(sysctl.register_name(0x600), "RCGCWD");
  EXPECT_EQ(sysctl.register_name(0xA18), "PRUART");
  EXPECT_EQ(sysctl.read(0x00C, 4, value), Access::NoRegister);
  EXPECT_EQ(sysctl.register_name(0x00C), "");
  EXPECT_EQ(sysctl.read(0x610, 4, value), Access::NoRegister);
}

}  // namespace
}  // namespace sonvel::sim
