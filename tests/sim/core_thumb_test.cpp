// The Thumb-2 decoder that costs blocks: lengths, branch targets and cycle
// classes of hand-encoded instructions (encodings from the ARMv7-M manual).
#include <gtest/gtest.h>

#include "sonvel/sim/thumb.hpp"

namespace sonvel::sim {
namespace {

TEST(Thumb, DecodesLengthsTargetsAndCycles) {
  struct Case {
    const char* text;
    std::uint32_t address;
    std::uint16_t hw1, hw2;
    unsigned length;
    bool branch, conditional;
    std::uint32_t target;  // direct branches only
    unsigned cycles, taken;
  };
  const Case cases[] = {
      {"b .", 0x100, 0xE7FE, 0, 2, true, false, 0x100, 2, 2},
      {"bne .-2", 0x102, 0xD1FD, 0, 2, true, true, 0x100, 1, 2},
      {"cbz r3, .+12", 0x200, 0xB123, 0, 2, true, true, 0x20C, 1, 2},
      {"bl .+0x26c", 0x5FC, 0xF000, 0xF934, 4, true, false, 0x868, 2, 2},
      {"b.w .-0x580", 0x2DA, 0xF000, 0xBABE, 4, true, false, 0x85A, 2, 2},
      {"beq.w .+0x1004", 0x300, 0xF001, 0x8000, 4, true, true, 0x1304, 1, 2},
      {"bx lr", 0x400, 0x4770, 0, 2, true, false, 0, 2, 2},
      {"pop {r4, pc}", 0x400, 0xBD10, 0, 2, true, false, 0, 6, 6},  // 1 + N + P, P 3 for a loaded target
      {"push {r4-r7, lr}", 0x400, 0xB5F0, 0, 2, false, false, 0, 6, 0},
      {"subs r0, #1", 0x400, 0x3801, 0, 2, false, false, 0, 1, 0},
      {"ldr r3, [r2, #0]", 0x400, 0x6813, 0, 2, false, false, 0, 2, 0},
      {"str r3, [r2, #0]", 0x400, 0x6013, 0, 2, false, false, 0, 1, 0},
      {"str r3, [r2, r1]", 0x400, 0x5053, 0, 2, false, false, 0, 2, 0},
      {"vldr d0, [r1]", 0x400, 0xED91, 0x0B00, 4, false, false, 0, 3, 0},
      {"ldr.w r1, [r4, #96]", 0x400, 0xF8D4, 0x1060, 4, false, false, 0, 2, 0},
      {"ldrd r0, r1, [r2]", 0x400, 0xE9D2, 0x0100, 4, false, false, 0, 3, 0},
      {"udiv r1, r1, r1", 0x400, 0xFBB1, 0xF1F1, 4, false, false, 0, 2, 0},  // the least; the operands add the rest as it runs
      {"mul.w r0, r1, r2", 0x400, 0xFB01, 0xF002, 4, false, false, 0, 1, 0},
      {"vadd.f32 s1, s0, s0", 0x400, 0xEE70, 0x0A00, 4, false, false, 0, 1, 0},
      {"vdiv.f32 s0, s0, s1", 0x400, 0xEE80, 0x0A20, 4, false, false, 0, 14, 0},
      {"vpush {s16-s19}", 0x400, 0xED2D, 0x8A04, 4, false, false, 0, 5, 0},
  };
  for (const Case& c : cases) {
    const Instruction in = decode_thumb(c.address, c.hw1, c.hw2);
    EXPECT_EQ(in.length, c.length) << c.text;
    EXPECT_EQ(in.branch, c.branch) << c.text;
    EXPECT_EQ(in.conditional, c.conditional) << c.text;
    if (c.branch && c.target != 0) {
      EXPECT_EQ(in.target, c.target) << c.text;
    }
    EXPECT_EQ(in.cycles, c.cycles) << c.text;
    if (c.branch) {
      EXPECT_EQ(in.taken_cycles, c.taken) << c.text;
    }
  }
}

TEST(Thumb, RecognisesTheLoopsThatAreFastForwarded) {
  auto bytes = [](std::initializer_list<std::uint16_t> halves) {
    std::vector<std::uint8_t> b;
    for (std::uint16_t h : halves) {
      b.push_back(static_cast<std::uint8_t>(h));
      b.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return b;
  };
  struct Case {
    const char* text;
    std::vector<std::uint8_t> code;
    BlockShape shape;
  };
  const Case cases[] = {
      {"subs r0, #1; bne .-2", bytes({0x3801, 0xD1FD}), BlockShape::DelayLoop},
      {"ldr r3, [r2]; cmp r3, #0; beq .-4", bytes({0x6813, 0x2B00, 0xD0FC}), BlockShape::SpinLoop},
      {"b .", bytes({0xE7FE}), BlockShape::SpinLoop},
      {"ldr r2, [r2]; cmp r2, #0; beq .-4 (base overwritten)", bytes({0x6812, 0x2A00, 0xD0FC}), BlockShape::Plain},
      {"adds r4, #1; ldr r3, [r2]; cmp r3, #0; beq .-6 (counts)", bytes({0x3401, 0x6813, 0x2B00, 0xD0FB}),
       BlockShape::Plain},
      {"str r3, [r2]; b .-2", bytes({0x6013, 0xE7FD}), BlockShape::Plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyse_block(0x1000, c.code).shape, c.shape) << c.text;
  }
  const BlockInfo delay = analyse_block(0x1000, bytes({0x3801, 0xD1FD}));
  EXPECT_EQ(delay.taken_cycles, 3u);
  EXPECT_EQ(delay.cycles, 2u);
}

}  // namespace
}  // namespace sonvel::sim
