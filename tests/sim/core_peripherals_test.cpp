// What common firmware does with the chip, on small images of our own: count
// SysTick interrupts, reach a port through the AHB aperture, print through a
// pin that is (or is not) given to the UART, echo received bytes, read the
// LaunchPad's buttons. Expected values come from the datasheet's register
// descriptions and the ARMv7-M architecture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core_support.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kStCtrl = 0xE000E010;
constexpr std::uint32_t kCountFlag = 1u << 16;

// Test names show each case by what it is, not by its bytes (which hold pointers).

// --- SysTick ---

struct SysTickCase {
  const char* what;
  std::uint32_t reload, ctrl;
  std::uint32_t ticks;  // interrupts in 10.03 ms: a period is reload + 1 source clocks
};

void PrintTo(const SysTickCase& c, std::ostream* out) { *out << c.what; }

class SysTickCount : public ::testing::TestWithParam<SysTickCase> {};

TEST_P(SysTickCount, InterruptsComeEveryReloadPlusOneClocks) {
  const SysTickCase& c = GetParam();
  Harness h(test::image("systick"));
  h.call("start_systick", {c.reload, c.ctrl});
  h.idle_for(0.01003);
  EXPECT_EQ(h.var("ticks"), c.ticks) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SysTickCount,
    ::testing::Values(
        SysTickCase{"processor clock, 16 MHz: 1000 clocks are 62.5 us", 999, 0x7, 160},
        SysTickCase{"PIOSC / 4, 4 MHz: 1000 clocks are 250 us", 999, 0x3, 40},
        SysTickCase{"processor clock, 16000 clocks: 1 ms", 15999, 0x7, 10},
        SysTickCase{"INTEN clear: no interrupt", 999, 0x5, 0},
        SysTickCase{"reload 0: the counter stops at 0", 0, 0x7, 0}));

TEST(SysTick, CountFlagClearsOnReadNotOnPeek) {
  Harness h(test::image("systick"));
  h.call("start_systick", {999, 0x5});
  h.idle_for(0.0001);  // past the first 1-to-0 step at 62.5 us
  EXPECT_EQ(h.peek(kStCtrl) & kCountFlag, kCountFlag) << "a debugger's read leaves COUNTFLAG";
  EXPECT_EQ(h.call("read_ctrl") & kCountFlag, kCountFlag);
  EXPECT_EQ(h.call("read_ctrl") & kCountFlag, 0u) << "the program's read cleared it";
  EXPECT_EQ(h.peek(kStCtrl) & 0x7, 0x5u);
}

// --- the AHB aperture ---

constexpr std::uint32_t kGpioFApb = 0x40025000, kGpioFAhb = 0x4005D000;

struct ApertureCase {
  const char* what;
  std::uint32_t hbctl, base;
  bool reaches;
};

void PrintTo(const ApertureCase& c, std::ostream* out) { *out << c.what; }

class GpioAperture : public ::testing::TestWithParam<ApertureCase> {};

TEST_P(GpioAperture, OnlyTheApertureGpiohbctlSelectsAnswers) {
  const ApertureCase& c = GetParam();
  Harness h(test::image("gpio_ahb"));
  h.call("enable_port_f");
  h.call("set_hbctl", {c.hbctl});
  if (c.reaches) {
    h.call("light_pf1", {c.base});
    EXPECT_TRUE(h.pin_level('F', 1)) << c.what;
    return;
  }
  try {
    h.call("light_pf1", {c.base});
    ADD_FAILURE() << c.what << ": the access went through";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("GPIOF GPIODIR"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("aperture while GPIOHBCTL selects"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(h.pin_level('F', 1));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, GpioAperture,
    ::testing::Values(ApertureCase{"APB after reset", 0x00, kGpioFApb, true},
                      ApertureCase{"AHB with PORTF set", 0x20, kGpioFAhb, true},
                      ApertureCase{"AHB without PORTF", 0x00, kGpioFAhb, false},
                      ApertureCase{"APB with PORTF set", 0x20, kGpioFApb, false},
                      ApertureCase{"another port on AHB leaves F on APB", 0x02, kGpioFApb, true}));

// --- pin functions ---

struct PinCase {
  const char* what;
  std::uint32_t afsel, pctl, den;
  const char* console;
};

void PrintTo(const PinCase& c, std::ostream* out) { *out << c.what; }

class Uart1OnPb1 : public ::testing::TestWithParam<PinCase> {};

TEST_P(Uart1OnPb1, BytesReachThePinOnlyWithTheUartsFunction) {
  const PinCase& c = GetParam();
  Harness h(test::image("uart_pins"));
  std::string terminal;  // a terminal at 9600 8N1 on PB1, apart from the console
  h.board().on_pin_bytes('B', 1, 9600, [&](std::uint8_t byte, Picos) { terminal.push_back(static_cast<char>(byte)); });
  h.call("print_pb1", {c.afsel, c.pctl, c.den});
  h.idle_for(0.003);  // two characters at 9600 baud take 2.1 ms
  EXPECT_EQ(h.console_text(), c.console) << c.what;
  EXPECT_EQ(terminal, c.console) << c.what;
  if (std::string(c.console).empty()) {
    EXPECT_TRUE(h.pin_history('B', 1).empty()) << c.what << ": PB1 moved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mux, Uart1OnPb1,
    ::testing::Values(PinCase{"AFSEL, PCTL function 1, DEN", 0x02, 0x10, 0x02, "OK"},
                      PinCase{"AFSEL clear", 0x00, 0x10, 0x02, ""},
                      PinCase{"PCTL selects function 2", 0x02, 0x20, 0x02, ""},
                      PinCase{"PCTL function 1 on PB0 only", 0x02, 0x01, 0x02, ""},
                      PinCase{"DEN clear", 0x02, 0x10, 0x00, ""}));

// SRUART (0x518) bit 1 resets UART1: its registers go back to their reset
// values, and while the bit stays set the UART is not ready (PRUART, 0xA18,
// bit 1 reads 0) and an access to it faults; a few clocks after the bit is
// cleared it is ready again.
TEST(SoftwareReset, AnSrBitResetsItsPeripheralOnlyAndHoldsItWhileSet) {
  Harness h(test::image("uart_pins"));
  h.call("print_pb1", {0x02, 0x10, 0x02});
  h.idle_for(0.003);
  Bus& bus = h.board().bus();
  std::vector<BusFault> faults;
  bus.on_fault([&](const BusFault& f) { faults.push_back(f); });
  constexpr std::uint32_t kSrUart = 0x400FE518, kPrUart = 0x400FEA18, kUart1 = 0x4000D000, kGpioBAfsel = 0x40005420;
  ASSERT_EQ(bus.read(kUart1 + 0x024, 4, 0), 104u);
  ASSERT_EQ(bus.read(kPrUart, 4, 0) & 0x02, 0x02u);
  bus.write(kSrUart, 4, 0x02, 0);  // UART1 into reset
  EXPECT_EQ(bus.read(kPrUart, 4, 0) & 0x02, 0u) << "PRUART while held in reset";
  bus.write(kUart1 + 0x024, 4, 52, 0);
  ASSERT_EQ(faults.size(), 1u) << "a write while held in reset";
  EXPECT_TRUE(faults[0].write);
  EXPECT_NE(faults[0].message.find("held in reset (SRUART bit 1)"), std::string::npos) << faults[0].message;
  bus.write(kSrUart, 4, 0x00, 0);  // and out again
  h.idle_for(1e-6);
  EXPECT_EQ(bus.read(kPrUart, 4, 0) & 0x02, 0x02u) << "PRUART after the reset";
  EXPECT_EQ(bus.read(kUart1 + 0x024, 4, 0), 0u) << "UARTIBRD";
  EXPECT_EQ(bus.read(kUart1 + 0x030, 4, 0), 0x300u) << "UARTCTL";
  EXPECT_EQ(bus.read(kUart1 + 0x018, 4, 0), 0x90u) << "UARTFR: both FIFOs empty";
  EXPECT_EQ(bus.read(kGpioBAfsel, 4, 0), 0x02u) << "port B keeps its set-up";
}

// A bit the chip has and the model does not do (UARTCTL bit 7 LBE, loopback;
// bit 15 CTSEN, flow control) is stored and reads back, and the first write
// that sets it is reported, one line naming the register and the bit.
TEST(UnmodelledBits, TheFirstWriteThatSetsOneIsReportedNamingRegisterAndBit) {
  Harness h(test::image("uart_pins"));
  h.call("print_pb1", {0x02, 0x10, 0x02});
  h.idle_for(0.003);
  Bus& bus = h.board().bus();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  ASSERT_NE(report, nullptr);
  bus.report_to(report);
  constexpr std::uint32_t kUart1Ctl = 0x4000D030;
  const std::uint32_t ctl = bus.read(kUart1Ctl, 4, 0);
  ASSERT_EQ(ctl & 0x8080, 0u);
  bus.write(kUart1Ctl, 4, ctl | 0x80, 0);
  EXPECT_EQ(bus.read(kUart1Ctl, 4, 0), ctl | 0x80) << "stored as written";
  bus.write(kUart1Ctl, 1, (ctl | 0x80) & 0xFF, 0);  // set again, as a byte: reported already
  bus.write(kUart1Ctl, 4, ctl, 0);                   // cleared: nothing set
  bus.write(kUart1Ctl + 1, 1, ((ctl >> 8) | 0x80) & 0xFF, 0);  // CTSEN through the upper byte
  bus.report_to(nullptr);
  std::fclose(report);
  const std::string lines(text, size);
  std::free(text);
  const std::regex expected(
      "sonvel-sim: unmodelled bit LBE \\(bit 7\\) of UART1 UARTCTL \\(0x4000d030\\) set at pc 0x00000000[^\n]*\n"
      "sonvel-sim: unmodelled bit CTSEN \\(bit 15\\) of UART1 UARTCTL \\(0x4000d031\\) set at pc 0x00000000[^\n]*\n");
  EXPECT_TRUE(std::regex_match(lines, expected)) << lines;
}

// --- UART receive ---

// The sender's frames at 9600 baud; the UART samples at its own 104.171875 us
// bits (9600 from PIOSC with divisor 104 + 11/64).
constexpr double kSendBitS = 1.0 / 9600;
constexpr double kUartBitS = 104.171875e-6;

struct EchoCase {
  const char* what;
  std::string text;
  // When the first echo starts, in bit times after the first start bit: the
  // trigger character's stop-bit middle, and for the timeout 32 more bits.
  double first_echo_bits;
};

void PrintTo(const EchoCase& c, std::ostream* out) { *out << c.what; }

class UartEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(UartEcho, ReceivedBytesComeBackFromTheInterrupt) {
  const EchoCase& c = GetParam();
  Harness h(test::image("uart_echo"));
  Board& board = h.board();
  h.call("start_echo");
  std::vector<std::pair<Picos, std::uint8_t>> echoed;
  board.on_uart_tx(0, [&](std::uint8_t byte, Picos start) { echoed.emplace_back(start, byte); });
  const Picos t0 = h.now() + 1'000'000'000;  // 1 ms on
  board.send_to_uart(0, std::vector<std::uint8_t>(c.text.begin(), c.text.end()), t0, 9600);
  h.idle_for(0.001 + 2.0 * c.text.size() * 10 * kSendBitS + 0.005);
  std::string text;
  for (const auto& e : echoed) text.push_back(static_cast<char>(e.second));
  EXPECT_EQ(text, c.text) << c.what;
  ASSERT_FALSE(echoed.empty());
  const double first = to_s(echoed.front().first - t0);
  EXPECT_GE(first, c.first_echo_bits * kSendBitS - 1e-6) << c.what;
  EXPECT_LE(first, c.first_echo_bits * kUartBitS + 20e-6) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Fifo, UartEcho,
    ::testing::Values(EchoCase{"5 bytes: below the trigger, the receive timeout", "hello", 4 * 10 + 9.5 + 32},
                      EchoCase{"12 bytes: the 8th reaches the trigger", "hello, world", 7 * 10 + 9.5}));

// --- a debugger's reads ---

TEST(Peek, ReadsEveryRegisterAndChangesNothing) {
  Harness h(test::image("uart_echo"));
  Board& board = h.board();
  h.call("start_echo");
  board.nvic().set_enabled(16 + 5, false);  // the echo handler stays away: the FIFO keeps its bytes
  board.send_to_uart(0, {'a', 'b', 'c'}, h.now(), 9600);
  h.idle_for(0.01);
  std::vector<std::uint32_t> windows;
  for (const auto& info : chip::kGpio) windows.insert(windows.end(), {info.apb_base, info.ahb_base});
  for (const auto& info : chip::kUart) windows.push_back(info.apb_base);
  for (const auto& info : chip::kTimer) windows.push_back(info.apb_base);
  windows.insert(windows.end(), {chip::kSysctl.apb_base, chip::kScs.apb_base});
  auto sweep = [&] {
    std::vector<std::uint32_t> values;
    for (std::uint32_t base : windows)
      for (std::uint32_t a = base; a < base + 0x1000; a += 4) {
        std::uint32_t v = 0xDEADBEEF;
        board.bus().peek(a, v);
        values.push_back(v);
      }
    return values;
  };
  const std::vector<std::uint32_t> first = sweep();
  EXPECT_EQ(sweep(), first);
  constexpr std::uint32_t kUart0 = 0x4000C000;
  for (char expected : {'a', 'b', 'c'}) EXPECT_EQ(board.bus().read(kUart0, 4, 0), static_cast<std::uint32_t>(expected));
}

// --- buttons ---

TEST(Buttons, PressedReadsLowReleasedReadsHighWithThePullUp) {
  Harness h(test::image("buttons"));
  Board& board = h.board();
  h.call("setup_buttons", {1});
  struct Step {
    Button button;
    bool pressed;
    std::uint32_t data;  // PF4 (SW1) and PF0 (SW2)
  };
  EXPECT_EQ(h.call("read_buttons"), 0x11u) << "both released";
  for (const Step s : {Step{Button::Sw1, true, 0x01}, Step{Button::Sw2, true, 0x00},
                       Step{Button::Sw1, false, 0x10}, Step{Button::Sw2, false, 0x11}}) {
    board.set_button(s.button, s.pressed, h.now());
    h.idle_for(1e-6);
    EXPECT_EQ(h.call("read_buttons"), s.data);
  }
}

TEST(Buttons, EachPressIsOneFallingEdgeInterrupt) {
  Harness h(test::image("buttons"));
  Board& board = h.board();
  h.call("setup_buttons", {1});
  h.call("arm_sw1");
  for (int press = 0; press < 3; ++press) {
    board.set_button(Button::Sw1, true, h.now() + 1'000'000'000);   // pressed 1 ms on
    board.set_button(Button::Sw1, false, h.now() + 50'000'000'000);  // released after 49 ms
    h.idle_for(0.1);
  }
  board.set_button(Button::Sw2, true, h.now());  // SW2's pin has no interrupt enabled
  h.idle_for(0.01);
  EXPECT_EQ(h.var("presses"), 3u) << "releases (rising edges) and SW2 count nothing";
}

TEST(Buttons, Sw2StaysUnreadableUntilPf0IsUnlocked) {
  Harness h(test::image("buttons"));
  h.call("setup_buttons", {0});  // GPIOCR keeps PF0's PUR and DEN from changing
  EXPECT_EQ(h.call("read_buttons"), 0x10u) << "PF0 has no digital input: it reads 0";
  h.board().set_button(Button::Sw1, true, h.now());
  h.idle_for(1e-6);
  EXPECT_EQ(h.call("read_buttons"), 0x00u);
}

}  // namespace
}  // namespace sonvel::sim
