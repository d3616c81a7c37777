// Exception entry and return, priorities, level lines, VTOR and the extended
// frame, on the core.S test image.
#include <gtest/gtest.h>

#include <cstdio>

#include "core_support.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::sim {
namespace {

std::vector<std::uint32_t> order_of(Harness& h) {
  std::vector<std::uint32_t> order;
  const std::uint32_t n = h.var("order_count");
  for (std::uint32_t i = 0; i < n; ++i) order.push_back(h.read32(h.symbol("order") + 4 * i));
  return order;
}

TEST(Exceptions, EntryStacksAnAlignedFrameAndReturnRestoresTheThread) {
  Harness h(test::image("core"));
  h.call("irq_order_test");

  const std::uint32_t thread_sp = h.var("thread_sp");
  ASSERT_EQ(thread_sp & 7u, 4u);
  const std::uint32_t log = h.symbol("frame_log");
  // 8 words below a stack 4 bytes off an 8-byte boundary: 4 more for alignment.
  EXPECT_EQ(h.read32(log), thread_sp - 32 - 4);
  EXPECT_EQ(h.read32(log + 4), 0xFFFFFFF9u) << "EXC_RETURN: thread mode, main stack, basic frame";
  const std::uint32_t expected[] = {0x10, 0x11, 0x12, 0x13, 0x1C, 0x0BADCAFE};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(h.read32(log + 8 + 4 * i), expected[i]) << "stacked word " << i;
  EXPECT_EQ(h.read32(log + 8 + 24), h.symbol("after_enable") & ~1u) << "return address: after cpsie";
  const std::uint32_t xpsr = h.read32(log + 8 + 28);
  EXPECT_TRUE(xpsr & (1u << 9)) << "the realignment is recorded in stacked xPSR bit 9";
  EXPECT_TRUE(xpsr & (1u << 24)) << "Thumb bit";
  EXPECT_EQ(h.var("thread_sp_after"), thread_sp) << "the return pops the frame and the alignment word";
}

TEST(Exceptions, EqualPrioritiesRunInNumberOrderAndTailChain) {
  Harness h(test::image("core"));
  h.call("irq_order_test");
  EXPECT_EQ(order_of(h), (std::vector<std::uint32_t>{16, 17}));
  ASSERT_GE(h.exceptions().size(), 2u);
  EXPECT_EQ(h.exceptions()[0].exception, 16u);
  EXPECT_EQ(h.exceptions()[1].exception, 17u);
  // IRQ 1 is tail-chained: it starts where IRQ 0 ends, with 6 cycles in place
  // of a return (10) and an entry (12). Bodies from the timing table: IRQ 0
  // 49 cycles (push 2, add 1, ldr 2, str 1, ldr 2, str 1, ldm 9, adds 1,
  // stm 9 + 1 (its base from the adds just before), bl 2, record 13,
  // pop {pc} 5), IRQ 1 18 (mov 1, bl 2, record 13,
  // bx 2); record: mrs 1, ldr 2, ldr 2 (its address was just loaded), adds 1,
  // str register offset 2 + 1 (its address from the adds just before), adds
  // 1, str 1, bx lr 2.
  const ExceptionRecord& first = h.exceptions()[0];
  const ExceptionRecord& second = h.exceptions()[1];
  EXPECT_EQ(second.entry, first.exit);
  EXPECT_EQ(first.cycles, 12u + 49u);
  EXPECT_EQ(second.cycles, 6u + 18u + 10u);
  EXPECT_EQ(first.exit - first.entry, first.cycles * period_of(16'000'000));
}

TEST(Exceptions, HigherPriorityPreemptsAndEqualPriorityWaits) {
  Harness h(test::image("core"));
  h.call("nesting_test");
  // IRQ 2 pends IRQ 4 (same priority: it waits) and IRQ 3 (higher: it nests).
  EXPECT_EQ(order_of(h), (std::vector<std::uint32_t>{18, 18, 19, 18, 20}));
  EXPECT_EQ(h.var("irq3_lr"), 0xFFFFFFF1u) << "EXC_RETURN of a nested exception";
}

TEST(Exceptions, LevelLinePendsAgainWhileAsserted) {
  Harness h(test::image("core"));
  h.call("level_setup");
  h.drive_pin('F', 2, h.now_s() + 1e-6, true);
  h.idle_for(0.001);
  // The handler masks the pin on its third run; until then every return
  // finds the line still high.
  EXPECT_EQ(h.var("level_count"), 3u);
}

TEST(Memory, BitBandAliasesReachSingleBits) {
  Harness h(test::image("core"));
  h.call("level_setup");
  h.write32(h.symbol("bb_word"), 0x10);
  EXPECT_EQ(h.call("bitband_test"), 1u) << "the alias reads the bit back";
  EXPECT_EQ(h.var("bb_word"), 0x18u);
  EXPECT_EQ(h.peek(0x4002551C), 0x0Cu) << "GPIODEN of port F: bit 2 from level_setup, bit 3 through the alias";
}

TEST(Exceptions, WfiSleepsUntilAnInterruptIsPending) {
  Harness h(test::image("core"));
  h.call("level_setup");
  const double t0 = h.now_s();
  h.drive_pin('F', 2, t0 + 0.001, true);
  h.call("sleep_once");
  EXPECT_EQ(h.var("level_count"), 3u) << "woken by the port F interrupt";
  EXPECT_GE(h.now_s() - t0, 0.001);
  EXPECT_LT(h.now_s() - t0, 0.0011) << "and not later than the handler runs take";
}

TEST(Exceptions, VectorsComeFromWhereVtorPoints) {
  Harness h(test::image("core"));
  h.call("vtor_test");
  EXPECT_EQ(h.read32(h.symbol("vtor_log")), 0xAu) << "before relocation: the flash handler";
  EXPECT_EQ(h.read32(h.symbol("vtor_log") + 4), 0xBu) << "after relocation: the RAM table's handler";
  EXPECT_EQ(h.peek(0xE000ED08), 0x20004000u);
}

TEST(Exceptions, FloatingPointContextUsesTheExtendedFrame) {
  Harness h(test::image("core"));
  const std::uint32_t s0 = h.call("fp_frame_test");
  EXPECT_EQ(s0, 0x3F800000u) << "S0 is restored from the frame on return";
  EXPECT_EQ(h.var("fp_lr"), 0xFFFFFFE9u) << "EXC_RETURN: thread mode, main stack, extended frame";
  const std::uint32_t thread_sp = h.var("fp_thread_sp");
  const std::uint32_t frame = h.var("fp_frame_sp");
  EXPECT_EQ(frame, (thread_sp - 0x68) & ~7u) << "26 words, 8-byte aligned";
  EXPECT_EQ(h.read32(frame + 0x20), 0x3F800000u) << "S0 of the thread in the frame";
}

TEST(Exceptions, ProcessStackTakesTheFrameAndHandlersUseTheMainStack) {
  Harness h(test::image("core"));
  const std::uint32_t main_sp = h.reg(CoreReg::SP);
  const std::uint32_t sp_after = h.call("psp_test");
  const std::uint32_t log = h.symbol("psp_log");
  EXPECT_EQ(h.read32(log), 0xFFFFFFFDu) << "EXC_RETURN: thread mode, process stack";
  EXPECT_EQ(h.read32(log + 4), 0x20006000u - 32) << "the frame is on the process stack";
  EXPECT_EQ(h.read32(log + 8) & ~7u, main_sp & ~7u) << "the handler runs on the main stack";
  EXPECT_EQ(sp_after, 0x20006000u);
}

TEST(Exceptions, SupervisorCallReturnsAfterTheSvc) {
  Harness h(test::image("core"));
  h.call("svc_test");
  EXPECT_EQ(h.read32(h.symbol("svc_log")), 0xFFFFFFF9u);
  EXPECT_EQ(h.read32(h.symbol("svc_log") + 4), h.symbol("after_svc") & ~1u);
}

TEST(Exceptions, InterruptOnTheDefaultVectorStopsInThatHandler) {
  Harness h(test::image("core"));
  h.raise_irq(9);
  h.idle_for(0.0001);
  EXPECT_EQ(h.last_stop().reason, StopReason::Time) << "a disabled interrupt stays pending";

  h.board().nvic().set_enabled(16 + 9, true);
  h.idle_for(0.0001);
  const StopInfo& stop = h.last_stop();
  EXPECT_EQ(stop.reason, StopReason::HandlerLoop);
  EXPECT_EQ(stop.handler, "default_handler");
  EXPECT_EQ(stop.message.rfind("stopped in default_handler (exception 25, IRQ 9) at pc 0x", 0), 0u) << stop.message;
}

TEST(Exceptions, UndefinedInstructionAndArmStateAreUsageFaultsEscalatedToHardFault) {
  // CFSR (0xE000ED28) holds the UsageFault bits from 16: UNDEFINSTR 16,
  // INVSTATE 17. UsageFault is disabled out of reset, so HFSR (0xE000ED2C)
  // shows FORCED (bit 30).
  struct Case {
    const char* image;
    std::uint32_t cfsr;
  };
  for (const Case& c : {Case{"fault_undefined", 1u << 16}, Case{"fault_arm_state", 1u << 17}}) {
    Harness h(test::image(c.image));
    const StopInfo stop = h.run_for(0.001);
    EXPECT_EQ(stop.reason, StopReason::Fault) << c.image << ": " << stop.message;
    EXPECT_EQ(stop.handler, "FaultISR") << c.image;
    EXPECT_EQ(h.peek(0xE000ED28), c.cfsr) << c.image;
    EXPECT_EQ(h.peek(0xE000ED2C), 1u << 30) << c.image;
  }
}

// The core is an ARMv7-M one: LDA (load-acquire, E8D1 0FAF), which ARMv8-M
// added, is an undefined instruction here. CFSR.UNDEFINSTR (bit 16) records
// it; with the UsageFault disabled (reset) it escalates to HardFault with
// HFSR.FORCED (bit 30), with SHCSR.USGFAULTENA set the UsageFault (exception
// 6) takes it. Either way the fault is the instruction's own.
TEST(Exceptions, AnArmv8mOnlyInstructionIsUndefined) {
  struct Case {
    const char* start;
    const char* handler;
    std::uint32_t hfsr;
  };
  for (const Case& c : {Case{"v8m_only", "FaultISR", 1u << 30}, Case{"v8m_only_usage_fault", "UsageFaultISR", 0}}) {
    Harness h(test::image("fault_v8m_only"));
    try {
      h.call(c.start, {}, 0.001);
    } catch (const std::runtime_error&) {
      // the call never returns: the run stops in the fault handler
    }
    const StopInfo& stop = h.last_stop();
    EXPECT_EQ(stop.reason, StopReason::Fault) << c.start << ": " << stop.message;
    EXPECT_EQ(stop.handler, c.handler) << c.start << ": " << stop.message;
    EXPECT_EQ(h.peek(0xE000ED28), 1u << 16) << c.start;
    EXPECT_EQ(h.peek(0xE000ED2C), c.hfsr) << c.start;
    char faulting[32];
    std::snprintf(faulting, sizeof faulting, "faulting pc 0x%08x", h.symbol("v8m_instruction") & ~1u);
    EXPECT_NE(stop.message.find(faulting), std::string::npos) << c.start << ": " << stop.message;
    EXPECT_NE(stop.message.find("undefined instruction"), std::string::npos) << c.start << ": " << stop.message;
  }
}

// A stack pointer moved into flash: stacking cannot write there, so on silicon
// the frame is lost to a bus error (CFSR.STKERR, bit 12; no BFAR) and the
// entry becomes a BusFault, or a HardFault (HFSR.FORCED, bit 30) while the
// BusFault is disabled. Flash keeps its bytes either way.
TEST(Exceptions, AFrameStackedIntoFlashIsABusErrorAndFlashKeepsItsBytes) {
  struct Case {
    const char* start;     // the image's function that moves SP and calls SVC
    const char* handler;
    std::uint32_t hfsr;
  };
  for (const Case& c : {Case{"stack_in_flash", "FaultISR", 1u << 30}, Case{"stack_in_flash_bus_fault", "BusFaultISR", 0}}) {
    Harness h(test::image("fault_stack_in_flash"));
    const std::uint32_t words = h.symbol("flash_words");
    const std::uint32_t top = words + 26 * 4;
    try {
      h.call(c.start, {}, 0.001);
    } catch (const std::runtime_error&) {
      // the call never returns: the run stops in the fault handler
    }
    const StopInfo& stop = h.last_stop();
    EXPECT_EQ(stop.reason, StopReason::Fault) << c.start << ": " << stop.message;
    EXPECT_EQ(stop.handler, c.handler) << c.start << ": " << stop.message;
    EXPECT_NE(stop.message.find("exception frame for SVCall at 0x"), std::string::npos) << stop.message;
    EXPECT_EQ(h.peek(0xE000ED28), 1u << 12) << c.start << ": STKERR alone, BFARVALID clear";
    EXPECT_EQ(h.peek(0xE000ED2C), c.hfsr) << c.start;
    for (std::uint32_t at = words; at < top; at += 4) EXPECT_EQ(h.read32(at), 0x5AFE5AFEu) << c.start << " at " << at;
  }
}

}  // namespace
}  // namespace sonvel::sim
