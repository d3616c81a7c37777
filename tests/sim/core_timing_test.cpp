// Cycle counts of known instruction sequences and the processor clock
// following system control, on the core.S test image.
#include <gtest/gtest.h>

#include "core_support.hpp"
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
  for (const Case c : {Case{"mix", 22}, Case{"call_chain", 9}, Case{"branches", 7}}) {
    EXPECT_EQ(cycles_of(h, c.function), c.cycles) << c.function;
  }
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

TEST(Timing, InterruptEntryAndReturnAreCounted) {
  Harness h(test::image("core"));
  h.call("vtor_test");
  ASSERT_FALSE(h.exceptions().empty());
  const ExceptionRecord& r = h.exceptions().front();
  // handler_22: ldr 2 + movs 1 + str 2 + bx lr 2, plus entry 12 and return 10.
  EXPECT_EQ(r.cycles, 12u + 7u + 10u);
}

}  // namespace
}  // namespace sonvel::sim
