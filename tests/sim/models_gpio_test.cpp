// GPIO ports: masked data access, pad levels, the edge and level detector with
// its status and clear, lock and commit. Expected behaviour from the
// TM4C123GH6PM datasheet's GPIO chapter.
#include <gtest/gtest.h>

#include <vector>

#include "models_support.hpp"
#include "sonvel/sim/gpio.hpp"

namespace sonvel::sim {
namespace {

using test::rd;
using test::wr;

constexpr std::uint32_t kDir = 0x400;
constexpr std::uint32_t kIs = 0x404;
constexpr std::uint32_t kIbe = 0x408;
constexpr std::uint32_t kIev = 0x40C;
constexpr std::uint32_t kIm = 0x410;
constexpr std::uint32_t kRis = 0x414;
constexpr std::uint32_t kMis = 0x418;
constexpr std::uint32_t kIcr = 0x41C;
constexpr std::uint32_t kAfsel = 0x420;
constexpr std::uint32_t kDr2r = 0x500;
constexpr std::uint32_t kDr8r = 0x508;
constexpr std::uint32_t kPur = 0x510;
constexpr std::uint32_t kPdr = 0x514;
constexpr std::uint32_t kDen = 0x51C;
constexpr std::uint32_t kLock = 0x520;
constexpr std::uint32_t kCr = 0x524;
constexpr std::uint32_t kPctl = 0x52C;

constexpr std::uint32_t data_at(std::uint32_t mask) { return mask << 2; }

struct GpioTest : ::testing::Test {
  Scheduler scheduler;
  std::vector<bool> irq_changes;
  GpioPort port{'B', [this](bool level) { irq_changes.push_back(level); }};
};

TEST_F(GpioTest, DataWritesChangeOnlyThePinsInTheAddressMask) {
  wr(port, kDir, 0xFF);
  wr(port, kDen, 0xFF);
  struct Step {
    std::uint32_t mask;
    std::uint32_t value;
    std::uint32_t data_after;
  };
  const Step steps[] = {
      {0x30, 0xFF, 0x30},  // pins 4 and 5 set, the others untouched
      {0x10, 0x00, 0x20},  // pin 4 cleared
      {0x01, 0x01, 0x21},
      {0x00, 0xFF, 0x21},  // no pin in the mask: nothing changes
      {0xFF, 0x80, 0x80},
  };
  for (const Step& s : steps) {
    wr(port, data_at(s.mask), s.value);
    EXPECT_EQ(rd(port, data_at(0xFF)), s.data_after) << "after writing mask 0x" << std::hex << s.mask;
  }
  EXPECT_EQ(rd(port, data_at(0x80)), 0x80u);
  EXPECT_EQ(rd(port, data_at(0x7F)), 0x00u) << "reads return only the masked pins";
}

TEST_F(GpioTest, InputsReadThePinOnlyWithDigitalEnable) {
  wr(port, kDir, 0x0F);
  wr(port, kDen, 0xFF);
  port.drive_input(5, true);
  EXPECT_EQ(rd(port, data_at(0x20)), 0x20u);
  EXPECT_TRUE(port.pin_level(5));
  wr(port, kDen, 0xDF);
  EXPECT_EQ(rd(port, data_at(0x20)), 0x00u) << "digital input disabled";
  EXPECT_TRUE(port.pin_level(5)) << "the pad still carries the driven level";
}

TEST_F(GpioTest, PadLevelFollowsOutputAlternateFunctionOrPull) {
  std::vector<bool> pin1;
  port.on_pin_change(1, [&](bool level) { pin1.push_back(level); });
  EXPECT_FALSE(port.pin_level(1)) << "undriven input reads low";
  wr(port, kPur, 0x02);
  EXPECT_TRUE(port.pin_level(1)) << "pull-up";
  wr(port, kPur, 0x00);
  port.set_alternate_output(1, 1, true);  // function 1's idle line (UART1 TX)
  EXPECT_FALSE(port.pin_level(1)) << "not selected yet";
  wr(port, kDen, 0x02);
  wr(port, kAfsel, 0x02);
  EXPECT_FALSE(port.pin_level(1)) << "PCTL selects another function";
  wr(port, kPctl, 0x00000010);  // PB1 function 1
  EXPECT_TRUE(port.pin_level(1));
  port.set_alternate_output(1, 1, false);
  EXPECT_FALSE(port.pin_level(1));
  EXPECT_EQ(pin1, (std::vector<bool>{true, false, true, false}));
}

struct EdgeCase {
  const char* what;
  std::uint8_t is, ibe, iev;
  bool start_level;
  bool next_level;
  bool ris_after;
};

class EdgeDetector : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeDetector, LatchesTheConfiguredEvent) {
  const EdgeCase& c = GetParam();
  Scheduler scheduler;
  GpioPort port('B', nullptr);
  wr(port, kDen, 0x20);
  port.drive_input(5, c.start_level);
  wr(port, kIs, c.is);
  wr(port, kIbe, c.ibe);
  wr(port, kIev, c.iev);
  wr(port, kIcr, 0xFF);
  port.drive_input(5, c.next_level);
  EXPECT_EQ(rd(port, kRis), c.ris_after ? 0x20u : 0x00u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EdgeDetector,
    ::testing::Values(EdgeCase{"falling edge", 0x00, 0x00, 0x00, true, false, true},
                      EdgeCase{"falling mode ignores a rise", 0x00, 0x00, 0x00, false, true, false},
                      EdgeCase{"rising edge", 0x00, 0x00, 0x20, false, true, true},
                      EdgeCase{"rising mode ignores a fall", 0x00, 0x00, 0x20, true, false, false},
                      EdgeCase{"both edges: rise", 0x00, 0x20, 0x00, false, true, true},
                      EdgeCase{"both edges: fall", 0x00, 0x20, 0x20, true, false, true},
                      EdgeCase{"high level", 0x20, 0x00, 0x20, false, true, true},
                      EdgeCase{"high level gone", 0x20, 0x00, 0x20, true, false, false},
                      EdgeCase{"low level", 0x20, 0x00, 0x00, true, false, true},
                      EdgeCase{"low level gone", 0x20, 0x00, 0x00, false, true, false}));

TEST_F(GpioTest, MaskedStatusDrivesTheInterruptLineAndClearRemovesIt) {
  wr(port, kDen, 0x20);
  port.drive_input(5, true);
  wr(port, kIcr, 0xFF);
  port.drive_input(5, false);  // falling edge, default detection
  EXPECT_EQ(rd(port, kRis), 0x20u);
  EXPECT_EQ(rd(port, kMis), 0x00u);
  EXPECT_TRUE(irq_changes.empty()) << "masked";
  wr(port, kIm, 0x20);
  EXPECT_EQ(rd(port, kMis), 0x20u);
  EXPECT_EQ(irq_changes, (std::vector<bool>{true}));
  wr(port, kIcr, 0x10);  // another pin: no effect
  EXPECT_EQ(rd(port, kRis), 0x20u);
  wr(port, kIcr, 0x20);
  EXPECT_EQ(rd(port, kRis), 0x00u);
  EXPECT_EQ(irq_changes, (std::vector<bool>{true, false}));
}

TEST_F(GpioTest, LevelInterruptCannotBeClearedWhileTheLevelHolds) {
  wr(port, kDen, 0x20);
  wr(port, kIs, 0x20);
  wr(port, kIev, 0x20);
  wr(port, kIm, 0x20);
  port.drive_input(5, true);
  wr(port, kIcr, 0x20);
  EXPECT_EQ(rd(port, kRis), 0x20u);
  port.drive_input(5, false);
  EXPECT_EQ(rd(port, kRis), 0x00u);
  EXPECT_EQ(irq_changes, (std::vector<bool>{true, false}));
}

TEST_F(GpioTest, AnOutputsOwnEdgesLatchInTheStatus) {
  // The trigger pin is an output; its falling edges latch like any input's.
  wr(port, kDir, 0x10);
  wr(port, kDen, 0x10);
  wr(port, data_at(0x10), 0x10);
  wr(port, data_at(0x10), 0x00);
  EXPECT_EQ(rd(port, kRis), 0x10u);
}

TEST(GpioLock, CommitGuardsTheLockedPinsOnly) {
  Scheduler scheduler;
  GpioPort f('F', nullptr);
  EXPECT_EQ(rd(f, kLock), 1u);
  EXPECT_EQ(rd(f, kCr), 0xFEu) << "PF0 needs the commit";
  wr(f, kDen, 0x1F);
  EXPECT_EQ(rd(f, kDen), 0x1Eu);
  wr(f, kCr, 0xFF);
  EXPECT_EQ(rd(f, kCr), 0xFEu) << "GPIOCR is writable only while unlocked";

  wr(f, kLock, 0x4C4F434B);
  EXPECT_EQ(rd(f, kLock), 0u);
  wr(f, kCr, 0x01);
  EXPECT_EQ(rd(f, kCr), 0xFFu) << "bits of unlocked pins read 1";
  wr(f, kDen, 0x1F);
  EXPECT_EQ(rd(f, kDen), 0x1Fu);
  wr(f, kLock, 0);
  EXPECT_EQ(rd(f, kLock), 1u) << "any other value locks";

  GpioPort c('C', nullptr);
  EXPECT_EQ(rd(c, kCr), 0xF0u) << "JTAG pins PC0-3";
  EXPECT_EQ(rd(c, kAfsel), 0x0Fu);
  GpioPort d('D', nullptr);
  EXPECT_EQ(rd(d, kCr), 0x7Fu) << "PD7";
  GpioPort a('A', nullptr);
  EXPECT_EQ(rd(a, kCr), 0xFFu);
}

TEST_F(GpioTest, DriveStrengthAndPullSelectionsExcludeEachOther) {
  EXPECT_EQ(rd(port, kDr2r), 0xFFu);
  wr(port, kDr8r, 0x01);
  EXPECT_EQ(rd(port, kDr2r), 0xFEu);
  wr(port, kPur, 0x03);
  wr(port, kPdr, 0x01);
  EXPECT_EQ(rd(port, kPur), 0x02u);
  EXPECT_EQ(rd(port, kPdr), 0x01u);
}

TEST_F(GpioTest, RegisterMapIdentificationAndGate) {
  std::uint32_t value = 0;
  EXPECT_EQ(port.read(0x424, 4, value), Access::NoRegister);
  EXPECT_EQ(port.read(0xFCC, 4, value), Access::NoRegister);
  EXPECT_EQ(port.register_name(0x3FC), "GPIODATA");
  EXPECT_EQ(port.register_name(0x52C), "GPIOPCTL");
  EXPECT_EQ(rd(port, 0xFE0), 0x61u);
  EXPECT_EQ(rd(port, 0xFF0), 0x0Du);
  EXPECT_EQ(rd(port, 0xFFC), 0xB1u);
  ClockGate gate;
  ASSERT_TRUE(port.gated(gate));
  EXPECT_EQ(gate.rcgc_offset, 0x608u);
  EXPECT_EQ(gate.bit, 1u);
  // The APB apertures of the datasheet's memory map, where the bus attaches the ports.
  EXPECT_EQ(GpioPort('E', nullptr).base(), 0x40024000u);
  EXPECT_EQ(GpioPort('F', nullptr).base(), 0x40025000u);
}

TEST_F(GpioTest, ByteWriteToTheDataRegister) {
  wr(port, kDir, 0xFF);
  wr(port, kDen, 0xFF);
  EXPECT_EQ(port.write(data_at(0x02), 1, 0x02), Access::Ok);
  EXPECT_TRUE(port.pin_level(1));
  std::uint32_t value = 0;
  EXPECT_EQ(port.read(data_at(0xFF), 1, value), Access::Ok);
  EXPECT_EQ(value, 0x02u);
}

}  // namespace
}  // namespace sonvel::sim
