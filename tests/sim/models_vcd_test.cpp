// The VCD writer: header, initial values, microsecond time stamps, and changes
// inside one microsecond collapsed to the level at its end.
#include <gtest/gtest.h>

#include <sstream>

#include "sonvel/sim/vcd.hpp"

namespace sonvel::sim {
namespace {

constexpr const char* kHeader =
    "$version sonvel-sim $end\n"
    "$timescale 1us $end\n"
    "$scope module board $end\n"
    "$var wire 1 ! PB4_trigger $end\n"
    "$var wire 1 \" PB1_uart1_tx $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";

TEST(Vcd, HeaderInitialValuesAndChanges) {
  std::ostringstream out;
  {
    VcdWriter vcd(out);
    const auto trigger = vcd.add_signal("PB4_trigger", false);
    const auto tx = vcd.add_signal("PB1 uart1 tx", true);  // spaces are not allowed in names
    vcd.change(trigger, from_us(10.5), true);
    vcd.change(trigger, from_us(20.2), false);
    vcd.change(tx, from_us(20.9), false);
    vcd.change(tx, from_us(30.1), true);  // a pulse inside microsecond 30: not shown
    vcd.change(tx, from_us(30.6), false);
    vcd.change(tx, from_us(40.0), true);
    vcd.finish(from_us(50.0));
  }
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "#0\n$dumpvars\n0!\n1\"\n$end\n"
                           "#10\n1!\n"
                           "#20\n0!\n0\"\n"
                           "#40\n1\"\n"
                           "#50\n");
}

TEST(Vcd, ChangesInTheFirstMicrosecondGiveTheInitialValues) {
  std::ostringstream out;
  VcdWriter vcd(out);
  const auto trigger = vcd.add_signal("PB4_trigger", false);
  vcd.add_signal("PB1_uart1_tx", false);
  vcd.change(trigger, from_us(0.3), true);
  vcd.change(1, from_us(0.7), true);
  vcd.change(trigger, from_us(3.0), false);
  vcd.finish(from_us(3.0));
  EXPECT_EQ(out.str(), std::string(kHeader) + "#0\n$dumpvars\n1!\n1\"\n$end\n#3\n0!\n");
}

TEST(Vcd, NinetySixHundredBaudBitsKeepTheirMicrosecond) {
  // 104.171875 us bits: boundary k lies in microsecond floor(k * 104.171875).
  std::ostringstream out;
  VcdWriter vcd(out);
  const auto tx = vcd.add_signal("PB1_uart1_tx", true);
  const Picos bit = 104'171'875;
  for (unsigned k = 0; k < 10; ++k) vcd.change(tx, k * bit, k % 2 == 1);
  vcd.finish(10 * bit);
  const std::string text = out.str();
  for (const char* stamp : {"#104\n", "#208\n", "#312\n", "#416\n", "#520\n", "#625\n", "#729\n",
                            "#833\n", "#937\n", "#1041\n"}) {
    EXPECT_NE(text.find(stamp), std::string::npos) << stamp;
  }
}

TEST(Vcd, SignalsAfterTheFirstChangeAreRefused) {
  std::ostringstream out;
  VcdWriter vcd(out);
  vcd.add_signal("a", false);
  vcd.change(0, 5, true);
  EXPECT_THROW(vcd.add_signal("b", false), std::logic_error);
  EXPECT_THROW(vcd.change(0, 4, false), std::logic_error) << "time order";
}

}  // namespace
}  // namespace sonvel::sim
