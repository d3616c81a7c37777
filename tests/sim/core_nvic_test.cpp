// The NVIC's bookkeeping on its own: levels, pending, priorities.
#include <gtest/gtest.h>

#include "sonvel/sim/nvic.hpp"

namespace sonvel::sim {
namespace {

TEST(Nvic, RisingLevelPendsAndAnAssertedLineCannotBeCleared) {
  Nvic n;
  n.set_enabled(16 + 5, true);
  n.set_level(5, true);
  EXPECT_TRUE(n.pending(16 + 5));
  n.clear_pending(16 + 5);
  EXPECT_TRUE(n.pending(16 + 5)) << "the line is still asserted";
  n.activate(16 + 5);
  EXPECT_FALSE(n.pending(16 + 5));
  n.deactivate(16 + 5);
  EXPECT_TRUE(n.pending(16 + 5)) << "still asserted on return: pending again";
  n.activate(16 + 5);
  n.set_level(5, false);
  n.deactivate(16 + 5);
  EXPECT_FALSE(n.pending(16 + 5));
}

TEST(Nvic, DisabledInterruptStaysPendingUntilEnabled) {
  Nvic n;
  n.set_level(19, true);
  EXPECT_TRUE(n.pending(35));
  EXPECT_FALSE(n.has_pending());
  EXPECT_EQ(n.highest_pending(), 0u);
  n.set_enabled(35, true);
  EXPECT_TRUE(n.has_pending());
  EXPECT_EQ(n.highest_pending(), 35u);
}

TEST(Nvic, LowerPriorityValueWinsThenLowerNumber) {
  struct Case {
    std::uint8_t pri_a, pri_b;  // IRQ 1 and IRQ 19
    unsigned first;
  };
  for (const Case c : {Case{0x00, 0x00, 17}, Case{0x40, 0x20, 35}, Case{0x20, 0x40, 17},
                       Case{0x3F, 0x20, 17} /* only bits 7:5 exist: 0x3F is 0x20 */}) {
    Nvic n;
    n.set_priority(17, c.pri_a);
    n.set_priority(35, c.pri_b);
    for (unsigned e : {17u, 35u}) {
      n.set_enabled(e, true);
      n.set_pending(e);
    }
    EXPECT_EQ(n.highest_pending(), c.first) << int(c.pri_a) << " vs " << int(c.pri_b);
  }
}

TEST(Nvic, ActivePriorityIsTheMostUrgentActiveGroup) {
  Nvic n;
  EXPECT_EQ(n.active_priority(), Nvic::kNoPriority);
  n.set_priority(20, 0x60);
  n.set_priority(21, 0xA0);
  n.activate(21);
  n.activate(20);
  EXPECT_EQ(n.active_priority(), 0x60);
  n.set_priority_group(6);  // bit 7 only is group priority
  EXPECT_EQ(n.active_priority(), 0x00);
  n.activate(Nvic::kHardFault);
  EXPECT_EQ(n.active_priority(), -1);
}

}  // namespace
}  // namespace sonvel::sim
