// UART transmitter: bit timing from IBRD/FBRD and the clock UARTCC selects,
// framing, the transmit FIFO and its flags. A bit at 9600 baud from the 16 MHz
// PIOSC with IBRD 104, FBRD 11 lasts 16 * (104 + 11/64) / 16 MHz = 104.171875 us.
#include <gtest/gtest.h>

#include <vector>

#include "models_support.hpp"
#include "sonvel/sim/uart.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kDr = 0x000;
constexpr std::uint32_t kFr = 0x018;
constexpr std::uint32_t kIbrd = 0x024;
constexpr std::uint32_t kFbrd = 0x028;
constexpr std::uint32_t kLcrh = 0x02C;
constexpr std::uint32_t kCtl = 0x030;
constexpr std::uint32_t kIm = 0x038;
constexpr std::uint32_t kRis = 0x03C;
constexpr std::uint32_t kCc = 0xFC8;

constexpr std::uint32_t kFrBusy = 0x08;
constexpr std::uint32_t kFrRxfe = 0x10;
constexpr std::uint32_t kFrTxff = 0x20;
constexpr std::uint32_t kFrTxfe = 0x80;

constexpr Picos kBit = 104'171'875;  // ps
constexpr std::uint32_t kLcrh8N1Fifo = 0x70;
constexpr std::uint32_t kEnabled = 0x301;

struct UartTest : test::ClockedModelTest {
  Uart uart{1, scheduler, sysctl, irq_recorder()};
  std::vector<std::pair<Picos, bool>> line;
  std::vector<std::pair<Picos, std::uint8_t>> bytes;

  void SetUp() override {
    uart.on_tx_level([this](bool level) { line.emplace_back(scheduler.now(), level); });
    line.clear();  // the call with the idle level at registration
    uart.on_byte([this](std::uint8_t b, Picos start) { bytes.emplace_back(start, b); });
  }
  void configure(std::uint32_t lcrh, std::uint32_t ctl = kEnabled) {
    wr(uart, kCc, 5);
    wr(uart, kIbrd, 104);
    wr(uart, kFbrd, 11);
    wr(uart, kLcrh, lcrh);
    wr(uart, kCtl, ctl);
  }
};

TEST_F(UartTest, TwoBytesBackToBackAt9600Baud) {
  configure(kLcrh8N1Fifo);
  wr(uart, kDr, 'A');  // 0x41: data bits 1,0,0,0,0,0,1,0 from bit 0
  wr(uart, kDr, 'B');  // 0x42: 0,1,0,0,0,0,1,0
  at(5 * kBit);
  EXPECT_EQ(rd(uart, kFr) & kFrBusy, kFrBusy);
  at(20 * kBit);
  const std::vector<std::pair<Picos, bool>> expected = {
      {0, false},         {1 * kBit, true},  {2 * kBit, false},  {7 * kBit, true},
      {8 * kBit, false},  {9 * kBit, true},  {10 * kBit, false}, {12 * kBit, true},
      {13 * kBit, false}, {17 * kBit, true}, {18 * kBit, false}, {19 * kBit, true},
  };
  EXPECT_EQ(line, expected);
  EXPECT_EQ(bytes, (std::vector<std::pair<Picos, std::uint8_t>>{{0, 'A'}, {10 * kBit, 'B'}}));
  EXPECT_EQ(rd(uart, kFr), kFrTxfe | kFrRxfe);
}

TEST_F(UartTest, FullFifoSetsTxffAndLosesFurtherWrites) {
  configure(kLcrh8N1Fifo, 0x300);  // transmitter not enabled yet
  for (int i = 0; i < 16; ++i) wr(uart, kDr, static_cast<std::uint32_t>('a' + i));
  EXPECT_EQ(rd(uart, kFr), kFrTxff | kFrBusy | kFrRxfe);
  wr(uart, kDr, 'X');
  EXPECT_EQ(uart.dropped_writes(), 1u);

  const Picos t0 = kPicosPerMilli;
  at(t0);
  wr(uart, kCtl, kEnabled);
  EXPECT_EQ(rd(uart, kFr) & kFrTxff, 0u) << "the first byte left the FIFO for the shift register";
  at(t0 + 160 * kBit);
  ASSERT_EQ(bytes.size(), 16u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i].first, t0 + 10 * i * kBit) << "byte " << i;
    EXPECT_EQ(bytes[i].second, 'a' + i);
  }
  EXPECT_EQ(rd(uart, kFr), kFrTxfe | kFrRxfe);
}

TEST_F(UartTest, WithoutFifoOneHoldingRegister) {
  configure(0x60);  // 8N1, FIFOs off
  wr(uart, kDr, 1);
  EXPECT_EQ(rd(uart, kFr) & (kFrTxff | kFrTxfe), kFrTxfe) << "the byte went straight to the shift register";
  wr(uart, kDr, 2);
  EXPECT_EQ(rd(uart, kFr) & (kFrTxff | kFrTxfe), kFrTxff);
  wr(uart, kDr, 3);
  EXPECT_EQ(uart.dropped_writes(), 1u);
}

struct FrameCase {
  const char* what;
  std::uint32_t lcrh;
  unsigned bits;
};

class FrameLength : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameLength, SecondByteStartsAfterTheWholeFrame) {
  const FrameCase& c = GetParam();
  Scheduler scheduler;
  SystemControl sysctl(scheduler, {});
  Uart uart(1, scheduler, sysctl, nullptr);
  std::vector<Picos> starts;
  uart.on_byte([&](std::uint8_t, Picos start) { starts.push_back(start); });
  wr(uart, kCc, 5);
  wr(uart, kIbrd, 104);
  wr(uart, kFbrd, 11);
  wr(uart, kLcrh, c.lcrh);
  wr(uart, kCtl, kEnabled);
  wr(uart, kDr, 0x41);
  wr(uart, kDr, 0x41);
  scheduler.advance_to(30 * kBit);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1] - starts[0], c.bits * kBit) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameLength,
                         ::testing::Values(FrameCase{"8N1", 0x70, 10}, FrameCase{"8N2", 0x78, 11},
                                           FrameCase{"7E1", 0x56, 10}, FrameCase{"8O1", 0x72, 11},
                                           FrameCase{"5N1", 0x10, 7}));

TEST_F(UartTest, ParityBitFollowsEvenOrOdd) {
  configure(0x76);  // 8E1
  wr(uart, kDr, 0x41);  // two ones: even parity bit 0
  at(9 * kBit + kBit / 2);
  EXPECT_FALSE(uart.tx_level());
  at(20 * kBit);
  wr(uart, kLcrh, 0x72);  // 8O1
  wr(uart, kDr, 0x41);
  at(20 * kBit + 9 * kBit + kBit / 2);
  EXPECT_TRUE(uart.tx_level());
}

struct BaudCase {
  const char* what;
  std::uint32_t cc;
  bool at_50mhz;
  std::uint32_t ibrd, fbrd;
  Picos bit;
};

class BitTime : public ::testing::TestWithParam<BaudCase> {};

TEST_P(BitTime, FromDivisorAndClockSource) {
  const BaudCase& c = GetParam();
  Scheduler scheduler;
  SystemControl sysctl(scheduler, {});
  if (c.at_50mhz) test::clock_to_50mhz(scheduler, sysctl);
  Uart uart(1, scheduler, sysctl, nullptr);
  wr(uart, kCc, c.cc);
  wr(uart, kIbrd, c.ibrd);
  wr(uart, kFbrd, c.fbrd);
  wr(uart, kLcrh, kLcrh8N1Fifo);
  EXPECT_EQ(uart.bit_time(), c.bit) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, BitTime,
    ::testing::Values(BaudCase{"PIOSC 16 MHz, 104 + 11/64", 5, false, 104, 11, 104'171'875},
                      BaudCase{"PIOSC while the system runs at 50 MHz", 5, true, 104, 11, 104'171'875},
                      BaudCase{"system clock 16 MHz", 0, false, 104, 11, 104'171'875},
                      BaudCase{"system clock 50 MHz, 325 + 33/64", 0, true, 325, 33, 104'165'000},
                      BaudCase{"115200 from 16 MHz, 8 + 44/64", 5, false, 8, 44, 8'687'500}));

// RCC.IOSCDIS (bit 1) stops PIOSC while the system clock does not run from
// it: a UART clocked from PIOSC (UARTCC 0x5) has no baud clock then, and
// holds its data until PIOSC runs again.
TEST(UartClock, FromPioscHoldsItsDataWhileIoscdisStopsPiosc) {
  Scheduler scheduler;
  SystemControl sysctl(scheduler, {});
  test::clock_to_50mhz(scheduler, sysctl);
  Uart uart(1, scheduler, sysctl, nullptr);
  std::vector<Picos> starts;
  uart.on_byte([&](std::uint8_t, Picos start) { starts.push_back(start); });
  wr(sysctl, 0x060, test::kRcc50MHz | 0x2);
  wr(uart, kCc, 5);
  wr(uart, kIbrd, 104);
  wr(uart, kFbrd, 11);
  wr(uart, kLcrh, kLcrh8N1Fifo);
  wr(uart, kCtl, kEnabled);
  wr(uart, kDr, 'A');
  const Picos restart = scheduler.now() + 20 * kBit;
  scheduler.advance_to(restart);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(uart.bit_time(), Picos{0});
  wr(sysctl, 0x060, test::kRcc50MHz);
  EXPECT_EQ(starts, std::vector<Picos>{restart});
  EXPECT_EQ(uart.bit_time(), kBit);
}

TEST_F(UartTest, DivisorTakesEffectOnlyWithTheNextLineControlWrite) {
  configure(kLcrh8N1Fifo);
  wr(uart, kIbrd, 52);
  EXPECT_EQ(uart.bit_time(), kBit);
  wr(uart, kLcrh, kLcrh8N1Fifo);
  EXPECT_EQ(uart.bit_time(), Picos{52'171'875});
}

TEST_F(UartTest, TransmitInterruptWhenTheFifoDrainsToHalf) {
  configure(kLcrh8N1Fifo, 0x300);
  for (int i = 0; i < 16; ++i) wr(uart, kDr, 0x55);
  wr(uart, kIm, 0x20);
  wr(uart, kCtl, kEnabled);
  // Byte k leaves the FIFO at k frames; the level falls to 8 with byte 7.
  at(70 * kBit - 1);
  EXPECT_EQ(rd(uart, kRis) & 0x20, 0u);
  at(70 * kBit);
  EXPECT_EQ(rd(uart, kRis) & 0x20, 0x20u);
  EXPECT_EQ(irq, (std::vector<std::pair<Picos, bool>>{{70 * kBit, true}}));
}

TEST_F(UartTest, DisablingLetsTheCurrentCharacterFinish) {
  configure(kLcrh8N1Fifo);
  wr(uart, kDr, 0x00);
  wr(uart, kDr, 0x00);
  at(5 * kBit);
  wr(uart, kCtl, 0x300);
  at(40 * kBit);
  EXPECT_EQ(line, (std::vector<std::pair<Picos, bool>>{{0, false}, {9 * kBit, true}}));
  EXPECT_EQ(bytes.size(), 1u);
  wr(uart, kCtl, kEnabled);
  EXPECT_EQ(bytes.size(), 2u);
}

TEST_F(UartTest, RegisterMapAndGate) {
  std::uint32_t value = 0;
  EXPECT_EQ(uart.read(0x008, 4, value), Access::NoRegister);
  EXPECT_EQ(uart.read(0xFE0, 4, value), Access::Unmodelled);
  EXPECT_EQ(uart.register_name(0xFC8), "UARTCC");
  EXPECT_EQ(rd(uart, kFr), kFrTxfe | kFrRxfe);
  EXPECT_EQ(rd(uart, kCtl), 0x300u);
  EXPECT_EQ(uart.base(), 0x4000D000u);
  ClockGate gate;
  ASSERT_TRUE(uart.gated(gate));
  EXPECT_EQ(gate.rcgc_offset, 0x618u);
  EXPECT_EQ(gate.bit, 1u);
}

}  // namespace
}  // namespace sonvel::sim
