// UART receiver: frames on the RX line sampled in the middle of each bit at
// the configured rate, the receive FIFO and its flags, the receive status in
// UARTDR bits 11:8 and UARTRSR, and the receive interrupts (datasheet: UARTDR,
// UARTRSR/UARTECR, UARTFR, UARTIFLS, UARTRIS). 9600 baud from PIOSC: IBRD 104,
// FBRD 11, one bit 104.171875 us.
#include <gtest/gtest.h>

#include <vector>

#include "models_support.hpp"
#include "sonvel/sim/serial.hpp"
#include "sonvel/sim/uart.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kDr = 0x000, kRsr = 0x004, kFr = 0x018, kIbrd = 0x024, kFbrd = 0x028, kLcrh = 0x02C,
                        kCtl = 0x030, kIfls = 0x034, kIm = 0x038, kRis = 0x03C, kIcr = 0x044, kCc = 0xFC8;
constexpr std::uint32_t kFrRxfe = 1u << 4, kFrRxff = 1u << 6;
constexpr std::uint32_t kRxRis = 1u << 4, kRtRis = 1u << 6, kFeRis = 1u << 7, kPeRis = 1u << 8, kBeRis = 1u << 9,
                        kOeRis = 1u << 10;
constexpr std::uint32_t kDrFe = 1u << 8, kDrPe = 1u << 9, kDrBe = 1u << 10, kDrOe = 1u << 11;
constexpr std::uint32_t kLcrh8N1 = 0x60, kLcrh8N1Fifo = 0x70, kLcrh8E1Fifo = 0x76;  // EPS | PEN
constexpr Picos kBit = 104'171'875;
constexpr Picos kFrame = 10 * kBit;

struct UartRxTest : test::ClockedModelTest {
  Uart uart{0, scheduler, sysctl, irq_recorder()};
  SerialSender line{scheduler, "test line", [this](bool level) { uart.set_rx_line(level); }};

  void configure(std::uint32_t lcrh, std::uint32_t ctl = 0x301) {
    wr(uart, kCc, 5);
    wr(uart, kIbrd, 104);
    wr(uart, kFbrd, 11);
    wr(uart, kLcrh, lcrh);
    wr(uart, kCtl, ctl);
  }
  // Frames of the UART's own bit time, 8 data bits, `parity` as given.
  void send(std::vector<std::uint8_t> bytes, bool parity = false, bool even = false) {
    SerialFormat f{(64 * 104 + 11) * 16, 64ull * 16'000'000};
    f.parity = parity;
    f.even = even;
    line.send(bytes, scheduler.now(), f);
  }
  // Drives the line itself: low from now for `low`, then high.
  void hold_low(Picos low) {
    uart.set_rx_line(false);
    advance(low);
    uart.set_rx_line(true);
  }
};

TEST_F(UartRxTest, BytesEnterTheFifoAtTheirStopBitAndReadInOrder) {
  configure(kLcrh8N1Fifo);
  send({'h', 'i'});
  at(9 * kBit);  // before the first stop bit's middle
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, kFrRxfe);
  at(9 * kBit + kBit / 2 + 1);
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, 0u);
  at(2 * kFrame);
  EXPECT_EQ(rd(uart, kDr), static_cast<std::uint32_t>('h'));
  EXPECT_EQ(rd(uart, kDr), static_cast<std::uint32_t>('i'));
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, kFrRxfe);
  EXPECT_EQ(rd(uart, kRsr), 0u);
}

TEST_F(UartRxTest, PeekLeavesTheFifoAsItWas) {
  configure(kLcrh8N1Fifo);
  send({'x'});
  at(kFrame);
  std::uint32_t peeked = 0;
  ASSERT_EQ(uart.peek(kDr, 4, peeked), Access::Ok);
  EXPECT_EQ(peeked, static_cast<std::uint32_t>('x'));
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, 0u) << "the character is still there";
  EXPECT_EQ(rd(uart, kDr), static_cast<std::uint32_t>('x'));
}

TEST_F(UartRxTest, NothingIsReceivedWithTheReceiverOff) {
  configure(kLcrh8N1Fifo, 0x101);  // TXE and UARTEN, RXE clear
  send({'a'});
  at(2 * kFrame);
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, kFrRxfe);
}

TEST_F(UartRxTest, GlitchShorterThanHalfABitIsNoStartBit) {
  configure(kLcrh8N1Fifo);
  hold_low(20'000'000);  // 20 us low: high again at the start bit's middle
  at(kBit);
  send({'g'});
  at(kBit + kFrame);
  EXPECT_EQ(rd(uart, kDr), static_cast<std::uint32_t>('g')) << "the frame after the glitch, without errors";
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, kFrRxfe);
}

TEST_F(UartRxTest, ParityErrorIsFlaggedWithItsCharacter) {
  configure(kLcrh8E1Fifo);
  send({0x01}, true, false);  // odd parity into an even receiver
  send({0x03}, true, true);   // and one that is right
  at(2 * 11 * kBit);  // two frames of start, 8 data, parity and stop bits
  EXPECT_EQ(rd(uart, kRis) & kPeRis, kPeRis);
  EXPECT_EQ(rd(uart, kDr), 0x01u | kDrPe);
  EXPECT_EQ(rd(uart, kRsr), 0x2u) << "UARTRSR.PE for the character just read";
  EXPECT_EQ(rd(uart, kDr), 0x03u);
  EXPECT_EQ(rd(uart, kRsr), 0x0u);
}

TEST_F(UartRxTest, LowStopBitIsAFramingErrorAndClearsThroughUartecr) {
  configure(kLcrh8N1Fifo);
  // Start bit and data 0x80: low for 8 bits, then bit 7 high, then a low stop bit.
  hold_low(8 * kBit);
  advance(kBit);
  hold_low(kBit);
  at(3 * kFrame);
  EXPECT_EQ(rd(uart, kRis) & kFeRis, kFeRis);
  EXPECT_EQ(rd(uart, kDr), 0x80u | kDrFe);
  EXPECT_EQ(rd(uart, kRsr) & 0x1u, 0x1u);
  wr(uart, kRsr, 0);  // UARTECR: any write clears
  EXPECT_EQ(rd(uart, kRsr), 0u);
}

TEST_F(UartRxTest, LineHeldLowIsOneBreakCharacter) {
  configure(kLcrh8N1Fifo);
  hold_low(3 * kFrame);
  at(4 * kFrame);
  EXPECT_EQ(rd(uart, kRis) & kBeRis, kBeRis);
  EXPECT_EQ(rd(uart, kDr) & (0xFFu | kDrBe), kDrBe) << "a 0 character with BE";
  EXPECT_EQ(rd(uart, kFr) & kFrRxfe, kFrRxfe) << "one character for the whole break";
}

TEST_F(UartRxTest, OverrunKeepsTheHeldCharacterAndFlagsTheNextOne) {
  configure(kLcrh8N1);  // no FIFO: one holding register
  send({'1', '2'});
  at(2 * kFrame);
  EXPECT_EQ(rd(uart, kFr) & kFrRxff, kFrRxff);
  EXPECT_EQ(rd(uart, kRis) & kOeRis, kOeRis);
  EXPECT_EQ(rd(uart, kRsr) & 0x8u, 0x8u) << "UARTRSR.OE at once";
  EXPECT_EQ(rd(uart, kDr), static_cast<std::uint32_t>('1'));
  send({'3'});
  advance(kFrame);
  EXPECT_EQ(rd(uart, kDr), '3' | kDrOe) << "the character after the loss carries OE";
}

TEST_F(UartRxTest, ReceiveInterruptAtTheTriggerLevelTimeoutBelowIt) {
  configure(kLcrh8N1Fifo);
  wr(uart, kIfls, 0x00);  // RXIFLSEL 1/8: 2 characters
  wr(uart, kIm, kRxRis | kRtRis);
  send({'a'});
  at(kFrame);
  EXPECT_EQ(rd(uart, kRis) & (kRxRis | kRtRis), 0u);
  // 32 bit times after the character entered at its stop bit's middle.
  at(9 * kBit + kBit / 2 + 32 * kBit - 1000);
  EXPECT_EQ(rd(uart, kRis) & kRtRis, 0u);
  at(9 * kBit + kBit / 2 + 32 * kBit + 1000);
  EXPECT_EQ(rd(uart, kRis) & kRtRis, kRtRis);
  rd(uart, kDr);
  EXPECT_EQ(rd(uart, kRis) & kRtRis, 0u) << "emptying the FIFO ends the timeout";
  send({'b', 'c'});
  advance(2 * kFrame);
  EXPECT_EQ(rd(uart, kRis) & kRxRis, kRxRis);
  rd(uart, kDr);
  EXPECT_EQ(rd(uart, kRis) & kRxRis, 0u) << "below the trigger level again";
  wr(uart, kIcr, kRtRis | kRxRis);
  ASSERT_FALSE(irq.empty());
  EXPECT_FALSE(irq.back().second);
}

}  // namespace
}  // namespace sonvel::sim
