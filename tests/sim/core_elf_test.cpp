// The ELF reader: what it loads, how it names symbols, how it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core_support.hpp"
#include "sonvel/sim/elf.hpp"

namespace sonvel::sim {
namespace {

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::size_t index_of(const ElfImage& elf, const ElfSection* section) {
  return static_cast<std::size_t>(section - elf.sections().data());
}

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
                       Case{"sonvel::f(int (*)(int))", "sonvel::f"}, Case{"main", "main"},
                       Case{"sonvel::Uart::ready() const", "sonvel::Uart::ready"},
                       Case{"(anonymous namespace)::put(char)", "(anonymous namespace)::put"},
                       Case{"(anonymous namespace)::console_base", "(anonymous namespace)::console_base"},
                       Case{"tick(int)::count", "tick(int)::count"}}) {
    EXPECT_EQ(strip_parameters(c.demangled), c.stripped);
  }
  const std::string firmware = test::firmware_elf();
  if (!std::ifstream(firmware)) GTEST_SKIP() << firmware << " is missing: build the firmware first";
  const ElfImage elf = ElfImage::load(firmware);
  const ElfSymbol* s = elf.find("Ping_Init");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name.rfind("_Z", 0), 0u) << "found through the demangled name of " << s->name;
}

TEST(Elf, ReadsSectionsWithTheirContentsAndTheWordsInThem) {
  const ElfImage elf = ElfImage::load(test::image("core"));
  const ElfSection* vectors = elf.section(".vectors");
  ASSERT_NE(vectors, nullptr);
  EXPECT_EQ(vectors->address, 0u);
  EXPECT_EQ(vectors->size, 64u * 4) << "64 vectors: 16 exceptions and IRQs 0 to 47";
  EXPECT_TRUE(vectors->loaded());
  EXPECT_EQ(vectors->contents.size(), vectors->size);
  const ElfSection* bss = elf.section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->type, kShtNobits);
  EXPECT_EQ(bss->address, 0x20000000u);
  EXPECT_FALSE(bss->loaded());
  EXPECT_TRUE(bss->contents.empty());
  EXPECT_EQ(elf.section(".no_such_section"), nullptr);

  EXPECT_EQ(elf.word_at(0), 0x20008000u) << "initial stack pointer: the end of the 32 KiB of SRAM";
  const ElfSymbol* reset = elf.find("reset");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(elf.word_at(4), reset->value) << "the reset vector, Thumb bit included";
  EXPECT_EQ(elf.halfword_at(4), reset->value & 0xFFFF);
  EXPECT_TRUE(elf.word_at(0xFC).has_value()) << "the last vector";
  EXPECT_FALSE(elf.word_at(0xFD).has_value()) << "runs past the end of .vectors";
  EXPECT_FALSE(elf.word_at(0x20000000).has_value()) << ".bss has no bytes in the file";

  const ElfSymbol* count = elf.find("order_count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->value, 0x20000000u);
  EXPECT_EQ(count->binding, kStbGlobal);
  EXPECT_EQ(count->section_index, index_of(elf, bss));
  EXPECT_TRUE(count->defined());
  const ElfSymbol* idle = elf.find("idle");
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->binding, kStbLocal);
  EXPECT_FALSE(idle->global());
}

TEST(Elf, ReadsAnObjectOnlyWhenAskedAndNeverRunsOne) {
  // core.elf made to look like an object: type ET_REL and no program headers.
  std::vector<std::uint8_t> object = file_bytes(test::image("core"));
  ASSERT_GT(object.size(), 52u);
  put_u16(object, 16, kEtRel);
  put_u16(object, 44, 0);
  const ElfImage read = ElfImage::parse(object, "core.o", ElfKind::Object);
  EXPECT_EQ(read.type(), kEtRel);
  EXPECT_TRUE(read.segments().empty());
  EXPECT_NE(read.section(".text"), nullptr);
  EXPECT_NE(read.find("reset"), nullptr);

  try {
    ElfImage::parse(object, "core.o");
    ADD_FAILURE() << "an object accepted as a firmware image";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find("not a linked executable but a relocatable object"), std::string::npos)
        << e.what();
  }
  try {
    ElfImage::load(test::image("core"), ElfKind::Object);
    ADD_FAILURE() << "an executable accepted as a module object";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find("not a relocatable object (ELF type 2)"), std::string::npos) << e.what();
  }
}

TEST(Elf, ListsUndefinedSymbolsButNeverFindsThem) {
  std::string module = test::firmware_elf();  // sonvel.o lies beside sonvel.elf
  module.replace(module.size() - 3, 3, "o");
  if (!std::ifstream(module)) GTEST_SKIP() << module << " is missing: build the firmware first";
  const ElfImage object = ElfImage::load(module, ElfKind::Object);
  const auto named = object.named("Ping_Init");
  ASSERT_EQ(named.size(), 1u) << "the module calls the driver's Ping_Init";
  EXPECT_FALSE(named.front()->defined());
  EXPECT_EQ(object.find("Ping_Init"), nullptr) << "an undefined symbol has no address";
  EXPECT_NE(object.find("main"), nullptr);
}

TEST(Elf, RefusesWhatIsNotAnArmExecutable) {
  const std::vector<std::uint8_t> bytes = file_bytes(test::image("core"));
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
