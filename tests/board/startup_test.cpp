// Start-up: what holds when main is entered, the move of the vector table to
// RAM by the first handler installation, and where the firmware ends when an
// exception has no handler of its own or main returns.
#include "board_support.hpp"

namespace sonvel::board_test {
namespace {

TEST(StartUp, MainIsEnteredWithAlignedStackFpuOnAndZeroedState) {
  auto h = make_board();
  boot_to_main(*h);

  // The start routine aligns the stack top 0x2000046C down to 8 bytes: the only
  // multiple of 8 within the top 8 bytes of the stack region is 0x20000468.
  const std::uint32_t sp = h->reg(CoreReg::SP);
  EXPECT_EQ(sp % 8, 0u) << std::hex << "sp 0x" << sp;
  EXPECT_EQ(sp, 0x20000468u) << std::hex << "sp 0x" << sp;

  // CP10 and CP11 full access (CPACR bits 20-23) before any floating-point code.
  EXPECT_EQ(h->peek(kCpacr) & 0x00F00000u, 0x00F00000u) << std::hex << "CPACR 0x" << h->peek(kCpacr);
  // Vectors still come from flash.
  EXPECT_EQ(h->peek(kVtor), 0u);

  for (const char* name : {"TICKS_PER_US", "PING_INTERVAL_TICKS", "START_TIMER_VALUE",
                           "SENSOR_LIMIT_TIMER_VALUE", "MAX_END_TIMER_VALUE", "EndTime",
                           "PingSent", "PingReceived", "PingMax", "PingInvalid", "PingLost",
                           "PingValid", "Inches"}) {
    EXPECT_EQ(h->var(name), 0u) << name;
  }
  EXPECT_EQ(h->read8(h->symbol("PIN")), 0u) << "PIN";

  // The RAM vector table region is zero-filled too.
  for (unsigned i = 0; i < kVectorCount; ++i) {
    ASSERT_EQ(h->read32(kRamVectors + 4 * i), 0u) << "RAM vector " << i;
  }
}

// The firmware itself has no floating-point instruction (its doubles are done
// in software), so the test brings one: a handler that doubles 1.5f with the
// FPU, installed for GPIO port A through the firmware's own IntRegister at
// main's entry, before main has touched anything. With CP10/CP11 not enabled
// the first VLDR would be a usage fault, taken as a hard fault into FaultISR.
TEST(StartUp, FloatingPointInstructionRunsAtMainsEntry) {
  auto h = make_board();
  boot_to_main(*h);

  const std::uint32_t code = kScratch;
  const std::uint32_t data = kScratch + 0x100;  // the address the code loads into r1
  const std::uint16_t thumb[] = {
      0xf246, 0x1100,  // movw r1, #0x6100
      0xf2c2, 0x0100,  // movt r1, #0x2000
      0xed91, 0x0a00,  // vldr s0, [r1]
      0xee30, 0x0a00,  // vadd.f32 s0, s0, s0
      0xed81, 0x0a01,  // vstr s0, [r1, #4]
      0x4770,          // bx lr
  };
  for (std::size_t i = 0; i < std::size(thumb); ++i) {
    h->write8(code + 2 * static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(thumb[i] & 0xff));
    h->write8(code + 2 * static_cast<std::uint32_t>(i) + 1, static_cast<std::uint8_t>(thumb[i] >> 8));
  }
  h->write32(data, 0x3FC00000);      // 1.5f
  h->write32(data + 4, 0);

  h->call("IntRegister", {16, code | 1u});  // vector position of GPIO port A
  h->call("IntEnable", {16});
  h->raise_irq(kIrqGpioA);
  h->idle_for(100 * kUs);
  EXPECT_NE(h->last_stop().reason, sim::StopReason::Fault) << describe(h->last_stop());
  EXPECT_EQ(h->read32(data + 4), 0x40400000u) << "expected 3.0f";
}

TEST(StartUp, FirstPingInitMovesTheVectorTableToRamAndLaterOnesOnlyRewriteTwoSlots) {
  auto h = make_board();
  prepare_port_b_sensor(*h);

  ASSERT_EQ(h->peek(kVtor), kRamVectors);
  const std::uint32_t echo_handler = handler_address(*h, "GPIOBIntHandler");
  const std::uint32_t interval_handler = handler_address(*h, "PingIntervalHandler");
  for (unsigned i = 0; i < kVectorCount; ++i) {
    const std::uint32_t ram = h->read32(kRamVectors + 4 * i);
    if (i == kIntGpioB) {
      EXPECT_EQ(ram, echo_handler) << "slot 17";
    } else if (i == 35) {
      EXPECT_EQ(ram, interval_handler) << "slot 35";
    } else {
      EXPECT_EQ(ram, h->read32(4 * i)) << "slot " << i << " differs from flash";
    }
  }

  // A marker in a slot that the flash table holds as 0 shows whether a later
  // installation copies the table again.
  const std::uint32_t marker_slot = kRamVectors + 4 * 57;
  h->write32(marker_slot, 0x5a5a5a5a);
  h->write32(kRamVectors + 4 * kIntGpioB, 0);
  h->write32(kRamVectors + 4 * 35, 0);
  h->call("Ping_Init", {kPortB, kTrigPin, kEchoPin, kPeriphGpioB, kIntGpioB, echo_handler});

  EXPECT_EQ(h->peek(kVtor), kRamVectors);
  EXPECT_EQ(h->read32(marker_slot), 0x5a5a5a5au) << "the vector table was copied again";
  EXPECT_EQ(h->read32(kRamVectors + 4 * kIntGpioB), echo_handler);
  EXPECT_EQ(h->read32(kRamVectors + 4 * 35), interval_handler);
}

// GPIO port A's interrupt (vector 16) is never given a handler: with the flash
// table and with the RAM copy alike, it must end in IntDefaultHandler's loop.
TEST(StartUp, InterruptWithoutItsOwnHandlerEndsInTheDefaultHandler) {
  for (const bool after_ping_init : {false, true}) {
    SCOPED_TRACE(after_ping_init ? "RAM vector table" : "flash vector table");
    auto h = make_board();
    if (after_ping_init) {
      prepare_port_b_sensor(*h);
    } else {
      boot_to_main(*h);
    }
    h->call("IntEnable", {16});  // vector position of GPIO port A
    h->raise_irq(kIrqGpioA);
    const sim::StopInfo stop = h->run_for(0.01);
    EXPECT_EQ(stop.reason, sim::StopReason::HandlerLoop) << describe(stop);
    EXPECT_EQ(stop.handler, "IntDefaultHandler") << describe(stop);
  }
}

// main never returns on its own, so its first instruction is replaced by a
// return of 0 before the processor has run any code: the start routine must
// then call exit with 1 and stay in the loop at its end.
TEST(StartUp, ReturnFromMainEndsInTheLoopAfterExitWithOne) {
  auto h = make_board();
  const std::uint32_t main_at = h->symbol("main") & ~1u;
  h->write8(main_at + 0, 0x00);  // movs r0, #0
  h->write8(main_at + 1, 0x20);
  h->write8(main_at + 2, 0x70);  // bx lr
  h->write8(main_at + 3, 0x47);

  const sim::StopInfo at_exit = h->run_to("exit", 1.0);
  ASSERT_EQ(at_exit.reason, sim::StopReason::Symbol) << describe(at_exit);
  EXPECT_EQ(h->reg(CoreReg::R0), 1u) << "exit status";

  const sim::StopInfo first = h->run_for(0.01);
  EXPECT_NE(first.reason, sim::StopReason::Fault) << describe(first);
  const std::uint32_t pc_first = h->reg(CoreReg::PC);
  h->run_for(0.01);
  const std::uint32_t pc_later = h->reg(CoreReg::PC);
  // An endless loop: still within a few instructions of where it was.
  EXPECT_LE(pc_later > pc_first ? pc_later - pc_first : pc_first - pc_later, 8u)
      << std::hex << "pc 0x" << pc_first << " then 0x" << pc_later;
  EXPECT_TRUE(h->console().empty()) << "main's code ran: " << escaped(h->console_text());
}

}  // namespace
}  // namespace sonvel::board_test
