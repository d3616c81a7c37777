// The ELF reader: what it loads, how it names symbols, how it refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "core_support.hpp"
#include "sonvel/sim/elf.hpp"

namespace sonvel::sim {
namespace {

TEST(Elf, LoadsSegmentsAtTheirLoadAddressAndReadsSymbols) {
  const ElfImage elf = ElfImage::load(test::image("core"));
  ASSERT_FALSE(elf.segments().empty());
  EXPECT_EQ(elf.segments().front().address, 0u) << "the vector table is at flash address 0";
  const ElfSymbol* reset = elf.find("reset");
  ASSERT_NE(reset, nullptr);
  EXPECT_TRUE(reset->function());
  EXPECT_EQ(reset->value & 1u, 1u) << "Thumb function";
  EXPECT_EQ(elf.describe(reset->value & ~1u), "reset");
  EXPECT_EQ(elf.describe(0x0003FFF0), "0x0003fff0") << "no symbol there";
}

TEST(Elf, CppNamesMatchWithoutTheirParameterList) {
  struct Case {
    const char* demangled;
    const char* stripped;
  };
  for (const Case c : {Case{"Ping_Init(unsigned long, unsigned char)", "Ping_Init"},
                       Case{"sonvel::f(int (*)(int))", "sonvel::f"}, Case{"main", "main"}}) {
    EXPECT_EQ(strip_parameters(c.demangled), c.stripped);
  }
  const std::string firmware = test::firmware_elf();
  if (!std::ifstream(firmware)) GTEST_SKIP() << firmware << " is missing: build the firmware first";
  const ElfImage elf = ElfImage::load(firmware);
  const ElfSymbol* s = elf.find("Ping_Init");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name.rfind("_Z", 0), 0u) << "found through the demangled name of " << s->name;
}

TEST(Elf, RefusesWhatIsNotAnArmExecutable) {
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(test::image("core"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 52u);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  for (const Case c : {Case{"magic", 1, 'X', "no ELF header"}, Case{"class", 4, 2, "not a 32-bit ELF"},
                       Case{"byte order", 5, 2, "not little-endian"}, Case{"machine", 18, 62, "not ARM"},
                       Case{"type", 16, 1, "not a linked executable"}}) {
    std::vector<std::uint8_t> broken = bytes;
    broken[c.offset] = c.value;
    try {
      ElfImage::parse(broken, "broken.elf");
      ADD_FAILURE() << c.what << " accepted";
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + 60);
  EXPECT_THROW(ElfImage::parse(truncated, "short.elf"), ElfError);
}

}  // namespace
}  // namespace sonvel::sim
