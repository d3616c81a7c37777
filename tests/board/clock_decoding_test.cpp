// The firmware's SysCtlClockGet and the simulated clock tree read RCC/RCC2
// alike. Expected frequencies come from the datasheet's clock tree: the PLL
// gives 400 MHz, halved unless RCC2.DIV400; the divisor is SYSDIV2 + 1, or with
// DIV400 the 7-bit SYSDIV2:SYSDIV2LSB + 1, the PLL bypassed (BYPASS2) or not.
#include "sonvel/sim/board.hpp"

#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

constexpr std::uint32_t kRcc = 0x400FE060;
constexpr std::uint32_t kRcc2 = 0x400FE070;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;

struct ClockCase {
  const char* what;
  std::uint32_t rcc2;
  bool use_sysdiv;  // RCC.USESYSDIV, which the bypassed divider obeys
  std::uint32_t hz;
};

// Test names show the case, not its bytes (which hold a pointer).
void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.what; }

class ClockDecoding : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockDecoding, FirmwareAndSimulatorAgreeWithTheClockTree) {
  const ClockCase& c = GetParam();
  auto h = make_board();
  boot_to_main(*h);
  h->call("SysCtlClockSet", {kClock50MHz});  // crystal running, PLL locked
  sim::Bus& bus = h->board().bus();
  const std::uint32_t rcc = bus.read(kRcc, 4, 0);
  bus.write(kRcc, 4, c.use_sysdiv ? rcc | kRccUseSysDiv : rcc & ~kRccUseSysDiv, 0);
  bus.write(kRcc2, 4, c.rcc2, 0);
  h->idle_for(0.002);  // a PLL that restarts locks in well under 2 ms
  EXPECT_EQ(h->system_clock_hz(), c.hz) << c.what << ": simulated clock";
  EXPECT_EQ(h->call("SysCtlClockGet"), c.hz) << c.what << ": SysCtlClockGet";
}

INSTANTIATE_TEST_SUITE_P(
    Rcc2, ClockDecoding,
    ::testing::Values(
        ClockCase{"PLL, SYSDIV2 3: /4 of 200 MHz", 0x81800000, true, 50'000'000},
        ClockCase{"PLL, SYSDIV2 4: /5 of 200 MHz", 0x82000000, true, 40'000'000},
        ClockCase{"PLL, SYSDIV2 4, SYSDIV2LSB ignored without DIV400", 0x82400000, true, 40'000'000},
        ClockCase{"DIV400, SYSDIV2 2, LSB 0: /5 of 400 MHz", 0xC1000000, true, 80'000'000},
        ClockCase{"DIV400, SYSDIV2 2, LSB 1: /6", 0xC1400000, true, 66'666'666},
        ClockCase{"DIV400, SYSDIV2 4, LSB 1: /10", 0xC2400000, true, 40'000'000},
        ClockCase{"DIV400, SYSDIV2 63, LSB 1: /128", 0xDFC00000, true, 3'125'000},
        ClockCase{"BYPASS2, crystal, SYSDIV2 3: 16 MHz / 4", 0x81800800, true, 4'000'000},
        ClockCase{"BYPASS2, crystal, SYSDIV2 1: 16 MHz / 2", 0x80800800, true, 8'000'000},
        ClockCase{"BYPASS2 and DIV400, SYSDIV2 1, LSB 1: 16 MHz / 4", 0xC0C00800, true, 4'000'000},
        ClockCase{"BYPASS2 and DIV400, SYSDIV2 3, LSB 1: 16 MHz / 8", 0xC1C00800, true, 2'000'000},
        ClockCase{"BYPASS2 without USESYSDIV: undivided", 0x81800800, false, 16'000'000},
        ClockCase{"BYPASS2, PIOSC / 4 source", 0x80000820, false, 4'000'000}));

}  // namespace
}  // namespace sonvel::board_test
