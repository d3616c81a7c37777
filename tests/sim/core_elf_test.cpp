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
                       Case{"byte order", 5, 2, "not little-endian"}, Case{"machine", 18, 62, "an x86-64 executable, not an ARM one"},
                       Case{"AArch64", 18, 183, "an AArch64 (64-bit Arm) executable, not an ARM one"},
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

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string refusal(const std::vector<std::uint8_t>& bytes, const std::string& name = "hostile.elf") {
  try {
    ElfImage::parse(bytes, name);
  } catch (const ElfError& e) {
    return e.what();
  }
  return "accepted";
}

// Images that a linker for this chip would never write, refused from their
// headers and vector table before anything is allocated or run. The chip has
// 256 KiB of flash at 0 and 32 KiB of SRAM at 0x20000000; reset takes the stack
// pointer from word 0 and a Thumb reset vector from word 1 of the table at 0.
TEST(Elf, RefusesImagesThatDoNotFitTheChip) {
  const std::vector<std::uint8_t> core = file_bytes(test::image("core"));
  ASSERT_GT(core.size(), 0x1000u + 8);
  // core.elf: program headers at 52 (flash segment first, then SRAM), 32 bytes each;
  // the flash segment's bytes, the vector table first, from file offset 0x1000.
  constexpr std::size_t kFlashHeader = 52, kSramHeader = 84, kVectors = 0x1000;
  constexpr std::size_t kPaddr = 12, kFilesz = 16, kMemsz = 20;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool halfword;
    const char* message;
  };
  const Case cases[] = {
      {"segment of 2 GiB", kFlashHeader + kMemsz, 0x7FFFFFFF, false, "lies outside flash"},
      {"segment of 4 GiB", kFlashHeader + kMemsz, 0xFFFFFFF0, false, "lies outside flash"},
      {"segment one byte past flash", kFlashHeader + kMemsz, 256 * 1024 + 1, false, "lies outside flash"},
      {"segment between flash and SRAM", kSramHeader + kPaddr, 0x10000000, false, "lies outside flash"},
      {"segment running past SRAM", kSramHeader + kPaddr, 0x20007FF0, false, "lies outside flash"},
      {"65,535 program headers", 44, 0xFFFF, true, "65535 program headers"},
      {"65,535 sections", 48, 0xFFFF, true, "65535 sections"},
      {"overlapping segments", kSramHeader + kPaddr, 0x100, false, "overlaps segment 0"},
      {"file bytes past the end", kFlashHeader + kFilesz, 0x3FFFF, false, "more file bytes than memory bytes"},
      {"segment bytes past the end of the file", kFlashHeader + 4, 0xFFFFFF00, false, "truncated"},
      {"vector table not at 0", kFlashHeader + kPaddr, 0x400, false, "no vector table at flash address 0x00000000"},
      {"stack pointer in flash", kVectors, 0x00001000, false, "initial stack pointer 0x00001000"},
      {"stack pointer past SRAM", kVectors, 0x20008004, false, "is not in SRAM"},
      {"reset into the system region", kVectors + 4, 0xE0001001, false, "reset vector 0xe0001001"},
      {"reset into the top page", kVectors + 4, 0xFFFF0001, false, "does not point into the image's code in flash"},
      {"reset into unmapped space", kVectors + 4, 0xA6A60001, false, "does not point into the image's code in flash"},
      {"reset into a peripheral", kVectors + 4, 0x40000001, false, "does not point into the image's code in flash"},
      {"reset past the image", kVectors + 4, 0x00030001, false, "does not point into the image's code in flash"},
      {"reset without the Thumb bit", kVectors + 4, 0x00000100, false, "Thumb bit clear"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = core;
    if (c.halfword) put_u16(bytes, c.at, static_cast<std::uint16_t>(c.value));
    else put_u32(bytes, c.at, c.value);
    const std::string message = refusal(bytes);
    EXPECT_NE(message.find("hostile.elf: not a usable firmware image: "), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }
  EXPECT_EQ(refusal(core), "accepted");
}

// Files that are no ELF image at all get a name and the fix.
TEST(Elf, NamesWhatIsNoImageAndAsksForTheElf) {
  std::string firmware = test::firmware_elf();
  if (!std::ifstream(firmware)) GTEST_SKIP() << firmware << " is missing: build the firmware first";
  const std::string stem = firmware.substr(0, firmware.size() - 4);
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {stem + ".bin", "a raw binary, not an ELF file: give the .elf"},
      {stem + ".hex", "an Intel HEX file, not an ELF file: give the .elf"},
      {"/bin/true", "an x86-64 executable, not an ARM one"},
      {std::string(SONVEL_TEST_SOURCES) + "/images/core.S", "not an ELF file: give the .elf"},
      {"/dev/zero", "/dev/zero: a character device, not a firmware image"},
  };
  for (const Case& c : cases) {
    try {
      ElfImage::load(c.path);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.path << ": " << e.what();
    }
  }
  // Named by its content too, whatever the file is called.
  const std::vector<std::uint8_t> bin = file_bytes(stem + ".bin");
  EXPECT_NE(refusal(bin, "flash.img").find("a raw binary"), std::string::npos) << refusal(bin, "flash.img");
}

}  // namespace
}  // namespace sonvel::sim
