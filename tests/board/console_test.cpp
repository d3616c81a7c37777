// The serial console as a terminal sees it: the exact bytes of the banner and
// of report lines, decimal rendering through UARTprintf, 9600 baud on PB1 at
// every system clock, and no byte lost when a text outruns the transmit FIFO.
#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

// The console opened as main opens it, at 50 MHz; the board is left at
// main's entry, so the test prints by calling UARTprintf itself.
std::unique_ptr<Harness> open_console() {
  auto h = make_board();
  boot_to_main(*h);
  h->call("SysCtlClockSet", {kClock50MHz});
  h->call("InitConsole");
  return h;
}

// Prints `format` with one argument and waits until the line is out.
std::string print(Harness& h, const std::string& format, std::uint32_t argument) {
  const std::size_t before = h.console().size();
  const std::uint32_t at = put_string(h, format);
  h.call("UARTprintf", {at, argument}, 2.0);
  h.idle_for(0.05 + static_cast<double>(format.size() + 12) * kCharTimeUs * kUs);
  return bytes_of(h.console(), before);
}

TEST(Console, BannerBytesAreExact) {
  auto h = make_board();
  const sim::StopInfo stop = h->run_until([&] { return h->console().size() >= 26; }, 1.0);
  ASSERT_EQ(stop.reason, sim::StopReason::Predicate) << describe(stop);
  h->run_for(0.05);  // anything sent right after the banner would show here
  const std::string expected =
      "\x1b[2JRange Finder example\r\n";  // 1B 5B 32 4A "Range Finder example" 0D 0A
  ASSERT_EQ(expected.size(), 26u);
  EXPECT_EQ(escaped(h->console_text()), escaped(expected));
}

TEST(Console, ReportLineRendersEveryIntegerInDecimal) {
  struct Case {
    std::int32_t value;
    const char* wire;
  };
  const Case cases[] = {
      {25, "\r\n CM_4: 25\r\n"},
      {0, "\r\n CM_4: 0\r\n"},
      {-7, "\r\n CM_4: -7\r\n"},
      {365, "\r\n CM_4: 365\r\n"},
      {2147483647, "\r\n CM_4: 2147483647\r\n"},
      {-2147483647 - 1, "\r\n CM_4: -2147483648\r\n"},
  };
  auto h = open_console();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(escaped(print(*h, "\n CM_4: %d\n", static_cast<std::uint32_t>(c.value))),
              escaped(c.wire));
  }
}

// 0x55 ('U') toggles the line at every bit, so each of its frames gives ten
// one-bit gaps to time. The divisor comes from PIOSC, never the system clock,
// whichever clock runs and whether it changes after the console is opened.
TEST(Console, BaudRateIs9600WhateverTheSystemClock) {
  struct Case {
    const char* name;
    bool crystal;
    std::uint32_t clock_before_open;
    std::uint32_t clock_after_open;  // 0: left as it was
  };
  const Case cases[] = {
      {"50 MHz", true, kClock50MHz, 0},
      {"16 MHz, crystal never starts", false, kClock50MHz, 0},
      {"66.67 MHz", true, kClock66MHz, 0},
      {"opened at 16 MHz, then 50 MHz", true, 0, kClock50MHz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.crystal_starts = c.crystal;
    auto h = make_board(options);
    boot_to_main(*h);
    if (c.clock_before_open != 0) h->call("SysCtlClockSet", {c.clock_before_open});
    h->call("InitConsole");
    if (c.clock_after_open != 0) h->call("SysCtlClockSet", {c.clock_after_open});

    const std::size_t edges_before = h->pin_history('B', 1).size();
    EXPECT_EQ(print(*h, "UUUU", 0), "UUUU");
    const std::vector<sim::Edge> all = h->pin_history('B', 1);
    const std::vector<sim::Edge> line(all.begin() + static_cast<long>(edges_before), all.end());
    EXPECT_NEAR(mean_bit_time_us(line), kBitTimeUs, kBitTimeToleranceUs);
    EXPECT_EQ(decode_uart(line, kBitTimeUs), "UUUU");
  }
}

// 120 characters (two line feeds among them) against a 16-character FIFO: the
// put must wait for room rather than drop, and UARTprintf returns as soon as
// the UART has taken the last character, long before it is on the wire.
TEST(Console, LongTextWaitsForTheFifoAndLosesNothing) {
  auto h = open_console();
  std::string text;
  for (int i = 0; text.size() < 120; ++i) {
    text.push_back(text.size() == 40 || text.size() == 90 ? '\n' : static_cast<char>('A' + i % 26));
  }
  std::string expected;
  for (char c : text) {
    if (c == '\n') expected += "\r\n";
    else expected.push_back(c);
  }

  const std::size_t before = h->console().size();
  const std::uint32_t at = put_string(*h, text);
  h->call("UARTprintf", {at}, 2.0);
  const Picos returned = h->now();
  h->idle_for(0.2);

  const std::vector<sim::ConsoleByte>& bytes = h->console();
  EXPECT_EQ(bytes_of(bytes, before), expected);
  for (std::size_t i = before + 1; i < bytes.size(); ++i) {
    EXPECT_GE(sim::to_us(bytes[i].t - bytes[i - 1].t), kCharTimeUs - 1.0) << "byte " << i - before;
  }
  // The last character was queued behind a full FIFO: at least 15 characters
  // still had to go out before its start bit.
  ASSERT_FALSE(bytes.empty());
  EXPECT_GT(sim::to_us(bytes.back().t - returned), 15 * kCharTimeUs);
  // And the call could not return before all but a FIFO's worth had started.
  EXPECT_GE(sim::to_us(returned - bytes[before].t),
            static_cast<double>(expected.size() - 18) * kCharTimeUs - 10.0);
}

}  // namespace
}  // namespace sonvel::board_test
