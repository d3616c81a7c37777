// The firmware image's memory layout and vector table, read back from sonvel.elf.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "firmware_files.hpp"

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kFlashStart = 0x00000000;
constexpr std::uint32_t kFlashSize = 256 * 1024;
constexpr std::uint32_t kSramStart = 0x20000000;
constexpr std::uint32_t kSramSize = 32 * 1024;
constexpr std::uint32_t kVectorCount = 155;
// A vector is one 32-bit word.
constexpr std::uint32_t kTableBytes = kVectorCount * 4;  // 620
constexpr std::uint32_t kStackBytes = 512;
// Kept as a literal so that it checks the layout independently: 0x20000000 + 620 (0x26C) + 512
// (0x200) = 0x2000046C.
constexpr std::uint32_t kStackTop = 0x2000046C;

class Image : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so no test looks into an image
  // that could not be read.
  void SetUp() override { SONVEL_REQUIRE_FIRMWARE_FILE(file); }

  // A missing section fails the test without ending it and yields a default section, so the checks
  // after it still run and report.
  ElfSection section(const std::string& name) const {
    const ElfSection* s = elf.section(name);
    EXPECT_TRUE(s != nullptr) << "section " << name << " missing from sonvel.elf";
    return s != nullptr ? *s : ElfSection{};
  }
  // For a Thumb function the value has bit 0 set. Mask it off before using the address to read
  // code.
  std::uint32_t address_of(const std::string& name) const { return unique_symbol(elf, name).value; }

  // Must stay declared before elf, which is bound to a part of it; members are initialised in
  // declaration order.
  const FirmwareFile& file = firmware_file("sonvel.elf");
  const ElfImage& elf = file.image;
};

TEST_F(Image, IsAnArmExecutableEnteredAtTheStartRoutine) {
  EXPECT_EQ(elf.type(), kEtExec);
  EXPECT_EQ(elf.machine(), kEmArm);
  // Both sides carry the Thumb bit, so they are compared without masking.
  EXPECT_EQ(elf.entry(), address_of("_c_int00"));
}

TEST_F(Image, FixedRegionsSitWhereTheProcessorAndVtorNeedThem) {
  struct Expected {
    const char* name;
    std::uint32_t address;
    std::uint32_t size;
  };
  const Expected regions[] = {
      {".intvecs", 0x00000000, kTableBytes},
      {".vtable", kSramStart, kTableBytes},
      {".stack", kSramStart + kTableBytes, kStackBytes},  // directly after .vtable
  };
  for (const Expected& r : regions) {
    const ElfSection s = section(r.name);
    EXPECT_EQ(s.address, r.address) << r.name;
    EXPECT_EQ(s.size, r.size) << r.name;
  }
  // VTOR needs the table aligned to its size rounded up to a power of two: 620 bytes round up to
  // 1024. The start address alone would not show that the section asks for this.
  EXPECT_EQ(section(".vtable").alignment, 1024u);
}

TEST_F(Image, FlashHoldsVectorsCodeConstantsAndInitRecordsInOrder) {
  // Carries the end of the previous section through the loop. Gaps left by alignment are allowed,
  // while an overlap or a changed order fails.
  std::uint32_t end = kFlashStart;
  for (const char* name : {".intvecs", ".text", ".const", ".cinit"}) {
    const ElfSection s = section(name);
    EXPECT_GE(s.address, end) << name << " overlaps or precedes the region before it";
    end = s.address + s.size;
    EXPECT_LE(end, kFlashStart + kFlashSize) << name << " runs past the end of flash";
  }
  EXPECT_GT(section(".cinit").size, 0u);
}

TEST_F(Image, SramHoldsRamVectorsStackBssAndDataInOrder) {
  std::uint32_t end = kSramStart;
  for (const char* name : {".vtable", ".stack", ".bss", ".data"}) {
    const ElfSection s = section(name);
    EXPECT_GE(s.address, end) << name << " overlaps or precedes the region before it";
    end = s.address + s.size;
    EXPECT_LE(end, kSramStart + kSramSize) << name << " runs past the end of SRAM";
  }
}

TEST_F(Image, StackTopIsTheEndOfTheStackRegion) {
  EXPECT_EQ(address_of("__STACK_TOP"), kStackTop);
  const ElfSection stack = section(".stack");
  // The symbol and the section are checked separately, so moving one without the other is noticed.
  EXPECT_EQ(stack.address + stack.size, kStackTop);
}

TEST_F(Image, HasNoConstructorOrDestructorTables) {
  for (const char* name : {".init_array", ".preinit_array", ".fini_array", ".ctors", ".dtors"}) {
    const auto s = elf.section(name);
    // An absent section and an empty one both pass. The message reads s only when the check fails,
    // and then s is not null.
    EXPECT_TRUE(!s || s->size == 0) << name << " holds " << s->size << " bytes";
  }
}

TEST_F(Image, StaticDataIsAllZeroInitialisedAndTheDriverStateLivesInBss) {
  // The section must exist even though it is empty, because section() reports a missing one as a
  // failure.
  EXPECT_EQ(section(".data").size, 0u) << "a static variable has a non-zero initial value";
  const ElfSection bss = section(".bss");
  struct Variable {
    const char* name;
    std::uint32_t size;
  };
  const Variable variables[] = {
      {"TICKS_PER_US", 4}, {"PING_INTERVAL_TICKS", 4}, {"START_TIMER_VALUE", 4},
      {"SENSOR_LIMIT_TIMER_VALUE", 4}, {"MAX_END_TIMER_VALUE", 4}, {"EndTime", 4},
      {"PingSent", 4}, {"PingReceived", 4}, {"PingMax", 4}, {"PingInvalid", 4},
      {"PingLost", 4}, {"PingValid", 4}, {"Inches", 4}, {"PIN", 1},
  };
  for (const Variable& v : variables) {
    const ElfSymbol sym = unique_symbol(elf, v.name);
    EXPECT_EQ(sym.size, v.size) << v.name;
    EXPECT_GE(sym.value, bss.address) << v.name << " is not in .bss";
    // The end is compared with <=, since the last variable may finish exactly where .bss does.
    EXPECT_LE(sym.value + sym.size, bss.address + bss.size) << v.name << " is not in .bss";
    EXPECT_EQ(sym.value % sym.size, 0u) << v.name << " is not naturally aligned";
  }
}

TEST_F(Image, CallerVisibleNamesAreNotMangled) {
  for (const char* name : {"main", "_c_int00", "ResetISR", "exit", "g_pfnVectors", "g_pfnRAMVectors",
                           "__STACK_TOP"}) {
    bool found = false;
    // Compares the raw name only. unique_symbol() also accepts a demangled base name and so could
    // not tell a mangled symbol from a plain one.
    for (const ElfSymbol& s : elf.symbols()) found = found || (s.name == name && s.defined());
    EXPECT_TRUE(found) << name << " is not defined under its plain name";
  }
}

TEST_F(Image, VectorTablesAreWholeTablesOf155Entries) {
  const ElfSymbol flash = unique_symbol(elf, "g_pfnVectors");
  EXPECT_EQ(flash.value, 0u);
  EXPECT_EQ(flash.size, kTableBytes);
  const ElfSymbol ram = unique_symbol(elf, "g_pfnRAMVectors");
  EXPECT_EQ(ram.value, kSramStart);
  EXPECT_EQ(ram.size, kTableBytes);
}

// Positions holding 0: the reserved exception positions and the interrupts the
// chip does not implement (41, 42, 52, 53, 64-67, 72-91, 107, 108, 114, 115).
std::set<std::uint32_t> zero_positions() {
  std::set<std::uint32_t> zeros = {7, 8, 9, 10, 13, 57, 58, 68, 69, 80, 81, 82, 83, 123, 124, 130, 131};
  for (std::uint32_t p = 88; p <= 107; ++p) zeros.insert(p);
  return zeros;
}

TEST_F(Image, EveryFlashVectorHoldsItsHandler) {
  const std::uint32_t stack_top = address_of("__STACK_TOP");
  const std::uint32_t reset = address_of("ResetISR");
  const std::uint32_t nmi = address_of("NmiSR");
  const std::uint32_t fault = address_of("FaultISR");
  const std::uint32_t fallback = address_of("IntDefaultHandler");
  const std::set<std::uint32_t> zeros = zero_positions();
  // 17 listed positions plus the 20 from 88 to 107. A duplicate or a dropped entry changes the
  // count and stops the test before the table is compared.
  ASSERT_EQ(zeros.size(), 37u);

  unsigned defaults = 0;
  for (std::uint32_t position = 0; position < kVectorCount; ++position) {
    // Code addresses in the table need bit 0 set for Thumb state. The stack top at position 0 is
    // data and goes in unchanged.
    std::uint32_t expected = fallback | 1;
    if (position == 0) expected = stack_top;
    else if (position == 1) expected = reset | 1;
    else if (position == 2) expected = nmi | 1;
    else if (position == 3) expected = fault | 1;
    else if (zeros.count(position) != 0) expected = 0;
    if (expected == (fallback | 1)) ++defaults;

    const auto entry = elf.word_at(4 * position);
    ASSERT_TRUE(entry.has_value()) << "vector " << position << " is not in the image";
    EXPECT_EQ(*entry, expected) << "vector " << position;
  }
  // 155 positions less the 4 special ones and the 37 zeros leave 114.
  EXPECT_EQ(defaults, 114u);
}

TEST_F(Image, FaultHandlersAreThreePrivateEndlessLoops) {
  constexpr std::uint16_t kBranchToItself = 0xE7FE;  // B . (Thumb T2, offset -4)
  std::set<std::uint32_t> addresses;
  for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler"}) {
    const ElfSymbol s = unique_symbol(elf, name);
    EXPECT_EQ(s.type, kSttFunc) << name;
    EXPECT_EQ(s.binding, kStbLocal) << name << " should be private to its module";
    EXPECT_EQ(elf.halfword_at(s.value & ~1u), kBranchToItself) << name << " is not a loop on itself";
    // The three bodies are the same instruction, so only their addresses can show that they were
    // not merged into one function.
    addresses.insert(s.value);
  }
  EXPECT_EQ(addresses.size(), 3u) << "the three handlers must be distinct functions";
  EXPECT_EQ(unique_symbol(elf, "ResetISR").binding, kStbGlobal);
  EXPECT_EQ(unique_symbol(elf, "g_pfnVectors").binding, kStbGlobal);
}

// Target of a Thumb unconditional branch (B, encodings T2 and T4) at `at`;
// nothing for any other instruction (BL included).
std::optional<std::uint32_t> branch_target(const ElfImage& elf, std::uint32_t at) {
  const auto hw1 = elf.halfword_at(at);
  // Read before it is known to be needed. It may be absent at the end of a section, and a 16-bit
  // branch there still decodes.
  const auto hw2 = elf.halfword_at(at + 2);
  if (!hw1) return std::nullopt;
  // In Thumb code the PC reads as the instruction's address plus 4, and branch offsets count from
  // there.
  const std::uint32_t pc = at + 4;
  if ((*hw1 & 0xF800) == 0xE000) {  // T2: imm11
    std::int32_t offset = (*hw1 & 0x7FF) << 1;
    // Sign-extends the 12-bit offset: 0xE7FE gives 0x7FE << 1 = 0xFFC, less 0x1000 is -4, so the
    // target is the branch itself.
    if ((offset & 0x800) != 0) offset -= 0x1000;
    return pc + offset;
  }
  if (hw2 && (*hw1 & 0xF800) == 0xF000 && (*hw2 & 0xD000) == 0x9000) {  // T4: S:I1:I2:imm10:imm11
    const std::uint32_t s = (*hw1 >> 10) & 1;
    // The encoding stores these two bits combined with the sign, so they are recovered as NOT(J
    // XOR S). For 0xF000 0xB802, S is 0 and both J bits are 1, so I1 and I2 are 0 and the offset
    // is 4: the target is at + 8.
    const std::uint32_t i1 = ~(((*hw2 >> 13) & 1) ^ s) & 1;
    const std::uint32_t i2 = ~(((*hw2 >> 11) & 1) ^ s) & 1;
    std::uint32_t offset = s << 24 | i1 << 23 | i2 << 22 | (*hw1 & 0x3FFu) << 12 | (*hw2 & 0x7FFu) << 1;
    // Bit 24 is the sign; copying it into bits 25-31 makes the unsigned addition wrap to a lower
    // address.
    if (s != 0) offset |= 0xFE000000;
    return pc + offset;
  }
  return std::nullopt;
}

TEST_F(Image, ResetJumpsToTheStartRoutineWithoutACall) {
  const std::uint32_t reset = address_of("ResetISR") & ~1u;
  const auto target = branch_target(elf, reset);
  ASSERT_TRUE(target.has_value()) << "ResetISR does not begin with a branch (B)";
  EXPECT_EQ(*target, address_of("_c_int00") & ~1u);
}

TEST_F(Image, DelayLoopIsTheThreeCycleSubsBneBlock) {
  // SUBS r0, #1 ; BNE back to the SUBS ; BX lr: one count is SUBS (1 cycle)
  // plus a taken BNE (2 cycles).
  const std::uint32_t delay = address_of("SysCtlDelay") & ~1u;
  // 0xD1FD branches by -3 halfwords, or -6 bytes. From the BNE at delay + 2 the PC reads delay +
  // 6, so it lands on the SUBS.
  const std::array<std::uint16_t, 3> expected = {0x3801, 0xD1FD, 0x4770};
  for (std::uint32_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(elf.halfword_at(delay + 2 * i), expected[i]) << "instruction " << i << " of SysCtlDelay";
}

}  // namespace
}  // namespace sonvel::sim
