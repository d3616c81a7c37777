// What every model gets from its register declarations: reset to the
// datasheet's reset values, and CFSR's sub-registers written one by one
// (ARMv7-M: MMFSR at 0xD28 and BFSR at 0xD29 byte-accessible, UFSR at 0xD2A
// halfword-accessible, all write 1 to clear).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "models_support.hpp"
#include "sonvel/sim/gpio.hpp"
#include "sonvel/sim/nvic.hpp"
#include "sonvel/sim/scb.hpp"
#include "sonvel/sim/systick.hpp"
#include "sonvel/sim/timer.hpp"
#include "sonvel/sim/uart.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

struct Chip : test::ClockedModelTest {
  Nvic nvic;
  GpioPort gpio_a{'A', nullptr};
  GpioPort gpio_c{'C', nullptr};
  GpioPort gpio_f{'F', nullptr};
  Uart uart{1, scheduler, sysctl, nullptr};
  GpTimer timer{2, scheduler, sysctl, nullptr};
  SysTick systick{scheduler, sysctl, nvic};
  SystemControlSpace scs{nvic, nullptr};
};

struct ResetCase {
  const char* what;
  Peripheral& (*model)(Chip&);
  std::uint32_t offset, written, reset;
};
void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.what; }

struct ResetValues : Chip, ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValues, ResetRestoresTheDatasheetValue) {
  const ResetCase& c = GetParam();
  Peripheral& p = c.model(*this);
  EXPECT_EQ(rd(p, c.offset), c.reset) << c.what << " out of power-on";
  wr(p, c.offset, c.written);
  EXPECT_NE(rd(p, c.offset), c.reset) << c.what << ": the write took";
  p.reset();
  EXPECT_EQ(rd(p, c.offset), c.reset) << c.what << " after reset()";
}

INSTANTIATE_TEST_SUITE_P(
    Models, ResetValues,
    ::testing::Values(
        ResetCase{"GPIOA GPIOPCTL: PA0-1 UART0, PA2-5 SSI0", [](Chip& c) -> Peripheral& { return c.gpio_a; }, 0x52C, 0, 0x00222211},
        ResetCase{"GPIOC GPIOAFSEL: the JTAG pins", [](Chip& c) -> Peripheral& { return c.gpio_c; }, 0x420, 0xF0, 0x0F},
        ResetCase{"GPIOF GPIOLOCK: locked", [](Chip& c) -> Peripheral& { return c.gpio_f; }, 0x520, 0x4C4F434B, 1},
        ResetCase{"GPIOF GPIODR2R", [](Chip& c) -> Peripheral& { return c.gpio_f; }, 0x500, 0x00, 0xFF},
        ResetCase{"UART1 UARTCTL: TXE and RXE", [](Chip& c) -> Peripheral& { return c.uart; }, 0x030, 0x001, 0x300},
        ResetCase{"UART1 UARTIFLS: half and half", [](Chip& c) -> Peripheral& { return c.uart; }, 0x034, 0x00, 0x12},
        ResetCase{"TIMER2 GPTMTAILR", [](Chip& c) -> Peripheral& { return c.timer; }, 0x028, 0x1234, 0xFFFFFFFF},
        ResetCase{"SYSCTL RCC", [](Chip& c) -> Peripheral& { return c.sysctl; }, 0x060, 0x078E3AD0, 0x078E3AD1},
        ResetCase{"SYSCTL RCC2", [](Chip& c) -> Peripheral& { return c.sysctl; }, 0x070, 0x07C06800, 0x07C06810},
        ResetCase{"SYSCTL GPIOHBCTL", [](Chip& c) -> Peripheral& { return c.sysctl; }, 0x06C, 0x7E3F, 0x7E00},
        ResetCase{"SYSCTL RCGCGPIO", [](Chip& c) -> Peripheral& { return c.sysctl; }, 0x608, 0x3F, 0x00},
        ResetCase{"SysTick STCTRL: CLK_SRC", [](Chip& c) -> Peripheral& { return c.systick; }, 0x0, 0x0, 0x4},
        ResetCase{"SCS VTABLE", [](Chip& c) -> Peripheral& { return c.scs; }, 0xD08, 0x400, 0},
        ResetCase{"SCS CPAC", [](Chip& c) -> Peripheral& { return c.scs; }, 0xD88, 0x00F00000, 0},
        ResetCase{"SCS FPCC: ASPEN and LSPEN", [](Chip& c) -> Peripheral& { return c.scs; }, 0xF34, 0, 0xC0000000}));

struct CfsrTest : ::testing::Test {
  Nvic nvic;
  SystemControlSpace scs{nvic, nullptr};
  static constexpr std::uint32_t kCfsr = 0xD28;
  void SetUp() override { scs.record_fault(scs::kIaccviol | scs::kPreciserr | scs::kUndefinstr, 0); }
};

TEST_F(CfsrTest, EachSubRegisterClearsOnItsOwnByWritingOne) {
  ASSERT_EQ(rd(scs, kCfsr), 0x00010201u);
  struct Write {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
    std::uint32_t cfsr_after;
  };
  for (const Write w : {Write{0xD28, 1, 0x00, 0x00010201},   // MMFSR: a 0 clears nothing
                        Write{0xD29, 1, 0x02, 0x00010001},   // BFSR: PRECISERR
                        Write{0xD2A, 2, 0x0001, 0x00000001},  // UFSR: UNDEFINSTR
                        Write{0xD28, 1, 0x01, 0x00000000}}) {  // MMFSR: IACCVIOL
    EXPECT_EQ(scs.write(w.offset, w.size, w.value), Access::Ok);
    EXPECT_EQ(rd(scs, kCfsr), w.cfsr_after) << "after writing 0x" << std::hex << w.value << " at 0x" << w.offset;
  }
}

TEST_F(CfsrTest, SubRegistersReadAsBytesAndHalfwordsOtherRegistersTakeOnlyWords) {
  std::uint32_t value = 0;
  EXPECT_EQ(scs.read(0xD29, 1, value), Access::Ok);
  EXPECT_EQ(value, 0x02u) << "BFSR";
  EXPECT_EQ(scs.read(0xD2A, 2, value), Access::Ok);
  EXPECT_EQ(value, 0x0001u) << "UFSR";
  EXPECT_EQ(scs.write(0xD2C, 2, 0xFFFF), Access::NoRegister) << "HFSR is written as a word";
  EXPECT_EQ(scs.write(0xD08, 1, 0x04), Access::NoRegister) << "VTOR is written as a word";
}

}  // namespace
}  // namespace sonvel::sim
