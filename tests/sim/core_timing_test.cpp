// Cycle counts of known instruction sequences and the processor clock
// following system control, on the core.S test image.
#include <gtest/gtest.h>

#include "core_support.hpp"
#include "sonvel/sim/board.hpp"
#include "sonvel/sim/harness.hpp"

namespace sonvel::sim {
namespace {

std::uint64_t cycles_of(Harness& h, const char* function, std::vector<std::uint32_t> args = {}) {
  const std::uint64_t before = h.cycles();
  h.call(function, args, 10.0);
  return h.cycles() - before;
}

TEST(Timing, DelayLoopCostsThreeCyclesPerCount) {
  Harness h(test::image("core"));
  // subs 1 + bne taken 2 per count; the last bne falls through (1); bx lr 2.
  struct Case {
    std::uint32_t count;
    std::uint64_t cycles;
  };
  for (const Case c : {Case{1, 4}, Case{2, 7}, Case{10, 31}, Case{166, 499}, Case{1'000'000, 3'000'001}}) {
    EXPECT_EQ(cycles_of(h, "delay", {c.count}), c.cycles) << "delay(" << c.count << ")";
  }
}

TEST(Timing, SequencesCostWhatTheTimingTableSays) {
  Harness h(test::image("core"));
  struct Case {
    const char* function;
    std::uint64_t cycles;
  };
  for (const Case c : {Case{"mix", 17}, Case{"call_chain", 11}, Case{"branches", 7}}) {
    EXPECT_EQ(cycles_of(h, c.function), c.cycles) << c.function;
  }
}

// A debugger's load can put other code where costed blocks were, at the same
// address and of the same length: mix's UDIV (3 cycles for 9 / 9, 4 bytes)
// rewritten as two NOPs (1 cycle each) makes mix 17 - 3 + 2 = 16 cycles.
TEST(Timing, CodeRewrittenByTheDebuggerIsCostedAnew) {
  Harness h(test::image("core"));
  ASSERT_EQ(cycles_of(h, "mix"), 17u);
  ASSERT_EQ(cycles_of(h, "mix"), 17u) << "costed from the block cache";
  const std::uint32_t udiv = (h.symbol("mix") & ~1u) + 14;  // after seven 16-bit instructions
  const std::uint8_t two_nops[] = {0x00, 0xBF, 0x00, 0xBF};
  ASSERT_TRUE(h.board().cpu().debug_write(udiv, two_nops, sizeof two_nops));
  EXPECT_EQ(cycles_of(h, "mix"), 16u);
}

// Code the program itself rewrites in SRAM runs and is costed anew: `movs r0,
// #1; nop; nop; nop; bx lr` is 1 + 3 + 2 cycles (bx lr 2, as the delay loop
// counts it), `movs r0, #2; bx lr` stored over it 1 + 2.
TEST(Timing, CodeTheProgramRewritesInSramIsCostedAnew) {
  Harness h(test::image("sram_code"));
  h.call("sram_install");
  for (int turn = 0; turn < 2; ++turn) {
    const std::uint64_t before = h.cycles();
    EXPECT_EQ(h.call("sram_code"), 1u) << "turn " << turn;
    EXPECT_EQ(h.cycles() - before, 6u) << "turn " << turn;
  }
  h.call("sram_rewrite");
  const std::uint64_t before = h.cycles();
  EXPECT_EQ(h.call("sram_code"), 2u) << "the rewritten code runs";
  EXPECT_EQ(h.cycles() - before, 3u);
}

TEST(Timing, ProcessorRunsAtTheSystemClock) {
  Harness h(test::image("core"));
  // delay(1000) is 3001 cycles; RCC values with the oscillator bypassed, so
  // no PLL lock is involved: sysclk = source / (SYSDIV + 1) when USESYSDIV is set.
  struct Case {
    std::uint32_t rcc;
    double hz;
    const char* what;
  };
  const Case cases[] = {
      {0x078E3AD1, 16e6, "reset value: PIOSC, no divider"},
      {0x078E3AE1, 4e6, "OSCSRC = PIOSC/4"},
      {0x00CE3AD1, 8e6, "PIOSC, USESYSDIV, SYSDIV = 1"},
      {0x078E3AD1, 16e6, "back to the reset value"},
  };
  for (const Case& c : cases) {
    h.call("set_rcc", {c.rcc});
    EXPECT_EQ(h.system_clock_hz(), static_cast<std::uint32_t>(c.hz)) << c.what;
    const double t0 = h.now_s();
    h.call("delay", {1000});
    EXPECT_NEAR(h.now_s() - t0, 3001 / c.hz, 1e-12) << c.what;
  }
}

// RCC values with the oscillator bypassed, so the clock changes at the store:
// PIOSC undivided (16 MHz, 62.5 ns a cycle) and PIOSC / 16 (1 MHz, 1 us).
constexpr std::uint32_t kRcc16MHz = 0x078E3AD1, kRcc1MHz = 0x07CE3AD1;
// RCC2 in use (USERCC2), PIOSC bypassed, SYSDIV2 = 0: 16 MHz, RCC.USESYSDIV being set.
constexpr std::uint32_t kRcc2Piosc16MHz = 0x80002810;

// The register accesses of one call, by address, in order.
struct Accesses {
  std::vector<MmioAccess> list;
  Picos at(std::uint32_t address, bool write) const {
    for (const MmioAccess& a : list)
      if (a.address == address && a.write == write) return a.t;
    ADD_FAILURE() << "no access to " << std::hex << address;
    return 0;
  }
};

TEST(Timing, ClockSwitchTakesEffectAtTheCycleOfTheWrite) {
  constexpr std::uint32_t kRcc = 0x400FE060, kRcc2 = 0x400FE070, kRcgcGpio = 0x400FE608, kGpioFDir = 0x40025400;
  // Entry to the RCC store: 3 literal loads (2, then 1 and 1 pipelined after
  // a load) and a move (1) = 5 cycles at the old clock. From the RCC store on,
  // the new clock: the store (1: immediate offset) to the gate store, then
  // the gate store (1) and two NOPs (2) to the read, then the read (2) and bx
  // lr (2) to the return: 1, 4 and 8 cycles.
  struct Case {
    std::uint32_t from, to;
    Picos old_period, new_period;
    const char* function = "read_three_clocks_after_gate";
    std::uint32_t clock_register = kRcc;
  };
  const Case cases[] = {
      {kRcc1MHz, kRcc16MHz, 1'000'000, 62'500},
      {kRcc16MHz, kRcc1MHz, 62'500, 1'000'000},
      {kRcc16MHz, kRcc16MHz, 62'500, 62'500},
      {kRcc1MHz, kRcc2Piosc16MHz, 1'000'000, 62'500, "read_three_clocks_after_rcc2_gate", kRcc2},
  };
  for (const Case& c : cases) {
    Harness h(test::image("clock_switch"));
    h.call("set_rcc", {c.from});
    Accesses seen;
    h.on_mmio([&](const MmioAccess& a) { seen.list.push_back(a); });
    const Picos t0 = h.now();
    h.call(c.function, {c.to});
    EXPECT_EQ(h.system_clock_hz(), kPicosPerSecond / c.new_period);
    const Picos write = seen.at(c.clock_register, true);
    EXPECT_EQ(write - t0, 5 * c.old_period) << "RCC " << std::hex << c.to;
    EXPECT_EQ(seen.at(kRcgcGpio, true) - write, 1 * c.new_period) << "RCC " << std::hex << c.to;
    EXPECT_EQ(seen.at(kGpioFDir, false) - write, 4 * c.new_period) << "RCC " << std::hex << c.to;
    EXPECT_EQ(h.now() - write, 8 * c.new_period) << "RCC " << std::hex << c.to;
  }
}

TEST(Timing, PeripheralIsReadyThreeClocksAfterItsGateOpens) {
  // The read two clocks after the gate's store comes one clock too early,
  // whichever clock the same block switched to just before.
  for (const std::uint32_t from : {kRcc1MHz, kRcc16MHz}) {
    Harness h(test::image("clock_switch"));
    h.call("set_rcc", {from});
    EXPECT_NO_THROW(h.call("read_three_clocks_after_gate", {kRcc16MHz})) << "from RCC " << std::hex << from;
  }
  for (const std::uint32_t from : {kRcc1MHz, kRcc16MHz}) {
    Harness h(test::image("clock_switch"));
    h.call("set_rcc", {from});
    try {
      h.call("read_two_clocks_after_gate", {kRcc16MHz});
      ADD_FAILURE() << "the read two clocks after the gate opened did not fault, from RCC " << std::hex << from;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("GPIODIR (0x40025400) with its clock off"), std::string::npos)
          << e.what();
    }
  }
}

// Loops the simulator skips (a poll of UARTFR, which changes only at the
// line's events; a delay loop while the line's events go on; a poll with a
// count, as a wait with a timeout) cost exactly
// what running them turn by turn costs, whether or not accesses are watched
// (a listener makes the poll run turn by turn).
TEST(Timing, SkippedLoopsCostWhatRunningThemCosts) {
  for (const bool watched : {false, true}) {
    Harness h(test::image("uart_poll"));
    if (watched) h.on_mmio([](const MmioAccess&) {});
    h.call("uart_start");
    // uart_poll(18) at 62.5 ns a cycle. Entry: ldr 2, movs 1, then the FR read
    // at cycle 3 and tst 1, bne 1: the first strb at 7. Each next byte comes 8
    // later (strb 1, subs 1, bne 2, ldr 2, tst 1, bne 1): the 17th at 135. The
    // FIFO (16) is then full: the reads come at 139 + 5j (strb 1, subs 1, bne
    // 2; then ldr 2, tst 1, bne taken 2 a turn). The first frame, begun at
    // cycle 7, ends 10 bits of 16 * (104 + 11/64) / 16 MHz = 1041.71875 us
    // later, at cycle 16674.5: the first read after it is j = 3308, cycle
    // 16679; then ldr 2, tst 1, bne 1, strb 1, subs 1, bne 1, bx lr 2.
    const std::uint64_t c0 = h.cycles();
    const Picos t0 = h.now();
    h.call("uart_poll", {18});
    EXPECT_EQ(h.cycles() - c0, 16688u) << (watched ? "watched" : "skipped");
    EXPECT_EQ(h.now() - t0, 16688u * 62'500) << (watched ? "watched" : "skipped");
    // Now the line changes while the delay runs: 3 cycles a count, plus 1 for
    // the last bne falling through and 2 for bx lr, as without events.
    const std::uint64_t c1 = h.cycles();
    h.call("delay", {100'000});
    EXPECT_EQ(h.cycles() - c1, 300'001u) << (watched ? "watched" : "skipped");
    // A poll that times out: ldr 2 on entry; each poll ldr 2, lsls 1, bmi not
    // taken 1; each count subs 1, bne taken 2, the last falling through (1);
    // bx lr 2. 2 + 4n + 3(n - 1) + 2 + 2 = 7n + 3.
    const std::uint64_t c2 = h.cycles();
    h.call("counted_poll", {100'000});
    EXPECT_EQ(h.cycles() - c2, 700'003u) << (watched ? "watched" : "skipped");
  }
}

TEST(Timing, InterruptEntryAndReturnAreCounted) {
  Harness h(test::image("core"));
  h.call("vtor_test");
  ASSERT_FALSE(h.exceptions().empty());
  const ExceptionRecord& r = h.exceptions().front();
  // handler_22: ldr 2 + movs 1 + str (immediate offset) 1 + bx lr 2, plus
  // entry 12 and return 10.
  EXPECT_EQ(r.cycles, 12u + 6u + 10u);
}

// A register access is found among the other loads and stores of its block
// by the bytes each of them touches, whatever their form: it happens at its
// own instruction's PC and cycle. Between the two accesses: the first LDR
// (2: the next instruction is not a load or store) or STR (1: immediate
// offset), NOP (1), the instruction under test and NOP (1); the other
// instruction's cycles by the Cortex-M4 TRM: VLDR.32, VSTR.32, VPUSH/VPOP of
// one register, PUSH/POP of one, LDR SP-relative, LDRH register 2; STR
// SP-relative 1; VLDM of two, LDRD, STRD 3.
TEST(Timing, RegisterAccessAfterAnyOtherLoadOrStoreIsItsOwn) {
  struct Case {
    const char* function;
    std::uint32_t address;
    bool write;
    std::uint64_t cycles_between;
  };
  constexpr std::uint32_t kRcc = 0x400FE060, kMisc = 0x400FE058;
  const Case cases[] = {
      {"read_after_vldr", kRcc, false, 2 + 1 + 2 + 1},
      {"read_after_vldm", kRcc, false, 2 + 1 + 3 + 1},
      {"read_after_vpop", kRcc, false, 2 + 1 + 2 + 1},
      {"read_after_pop", kRcc, false, 2 + 1 + 2 + 1},
      {"read_after_ldr_sp", kRcc, false, 2 + 1 + 2 + 1},
      {"read_after_ldrd", kRcc, false, 2 + 1 + 3 + 1},
      {"read_after_ldrh_register", kRcc, false, 2 + 1 + 2 + 1},
      {"write_after_vstr", kMisc, true, 1 + 1 + 2 + 1},
      {"write_after_vpush", kMisc, true, 1 + 1 + 2 + 1},
      {"write_after_push", kMisc, true, 1 + 1 + 2 + 1},
      {"write_after_str_sp", kMisc, true, 1 + 1 + 1 + 1},
      {"write_after_strd", kMisc, true, 1 + 1 + 3 + 1},
  };
  Harness h(test::image("access_attribution"));
  h.call("enable_fpu");
  std::vector<MmioAccess> seen;
  h.on_mmio([&](const MmioAccess& a) { seen.push_back(a); });
  for (const Case& c : cases) {
    seen.clear();
    h.call(c.function);
    std::vector<MmioAccess> at_register;
    for (const MmioAccess& a : seen)
      if (a.address == c.address && a.write == c.write) at_register.push_back(a);
    ASSERT_EQ(at_register.size(), 2u) << c.function;
    const std::string name = c.function;
    EXPECT_EQ(at_register[0].pc, h.symbol(name + "_first") & ~1u) << c.function;
    EXPECT_EQ(at_register[1].pc, h.symbol(name + "_second") & ~1u) << c.function;
    EXPECT_EQ(at_register[1].t - at_register[0].t, c.cycles_between * 62'500) << c.function;
  }
}

}  // namespace
}  // namespace sonvel::sim
