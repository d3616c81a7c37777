// The image carries full debug information (line tables, macros) for gdb,
// and the flashed bytes are those of the same build without it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sonvel/sim/elf.hpp"

namespace sonvel::sim {
namespace {

std::string with_debug(const std::string& file) { return std::string(SONVEL_FIRMWARE_DIR) + "/" + file; }
std::string without_debug(const std::string& file) { return std::string(SONVEL_FIRMWARE_NODEBUG_DIR) + "/" + file; }

std::vector<char> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DebugInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& path : {with_debug("sonvel.elf"), without_debug("sonvel.elf")})
      if (!std::ifstream(path)) FAIL() << path << " is missing: build both firmware presets first (make firmware)";
  }
};

// Whether any debug section names the source file (line tables and
// compile units name their files in .debug_line_str / .debug_str).
bool debug_info_names(const ElfImage& elf, const std::string& file) {
  for (const ElfSection& s : elf.sections()) {
    if (s.name.rfind(".debug", 0) != 0) continue;
    const std::string text(s.contents.begin(), s.contents.end());
    if (text.find(file) != std::string::npos) return true;
  }
  return false;
}

TEST_F(DebugInfo, OurSourcesHaveLineTablesAndMacrosOnlyInTheDebugBuild) {
  const ElfImage debug = ElfImage::load(with_debug("sonvel.elf"), ElfKind::Executable, SectionContents::All);
  const ElfImage plain = ElfImage::load(without_debug("sonvel.elf"), ElfKind::Executable, SectionContents::All);
  for (const char* name : {".debug_info", ".debug_line", ".debug_macro", ".debug_str", ".debug_frame"}) {
    const ElfSection* s = debug.section(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_GT(s->size, 0u) << name;
    EXPECT_FALSE(s->loaded()) << name << " would be flashed";
  }
  // The other build keeps only what the run-time library brings along.
  EXPECT_EQ(plain.section(".debug_macro"), nullptr);
  for (const char* file : {"sonvel.cpp", "sensor.cpp", "tm4c123gh6pm_startup_ccs.cpp", "uartstdio.cpp"}) {
    EXPECT_TRUE(debug_info_names(debug, file)) << file;
    EXPECT_FALSE(debug_info_names(plain, file)) << file;
  }
}

// The simulator reads only what it keeps of an image; what it keeps must be
// what a reader of the whole file finds.
TEST_F(DebugInfo, IsLeftUnreadWhenOnlyTheLoadedSectionsAreKept) {
  const ElfImage whole = ElfImage::load(with_debug("sonvel.elf"), ElfKind::Executable, SectionContents::All);
  const ElfImage kept = ElfImage::load(with_debug("sonvel.elf"));
  ASSERT_EQ(kept.segments().size(), whole.segments().size());
  for (std::size_t i = 0; i < whole.segments().size(); ++i) {
    EXPECT_EQ(kept.segments()[i].address, whole.segments()[i].address);
    EXPECT_TRUE(kept.segments()[i].bytes == whole.segments()[i].bytes) << "segment " << i;
  }
  ASSERT_EQ(kept.sections().size(), whole.sections().size());
  for (std::size_t i = 0; i < whole.sections().size(); ++i) {
    const ElfSection &k = kept.sections()[i], &w = whole.sections()[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(k.name, w.name);
    EXPECT_EQ(k.size, w.size);
    EXPECT_EQ(k.address, w.address);
    const bool needed = (w.flags & kShfAlloc) != 0 || w.type == kShtSymtab || w.type == kShtStrtab;
    if (needed) EXPECT_TRUE(k.contents == w.contents);
    else EXPECT_TRUE(k.contents.empty()) << "read although the simulator never uses it";
  }
  ASSERT_EQ(kept.symbols().size(), whole.symbols().size());
  for (std::size_t i = 0; i < whole.symbols().size(); ++i) {
    EXPECT_EQ(kept.symbols()[i].name, whole.symbols()[i].name);
    EXPECT_EQ(kept.symbols()[i].value, whole.symbols()[i].value);
  }
  EXPECT_GT(whole.section(".debug_info")->contents.size(), 0u);
}

TEST_F(DebugInfo, TheFlashedBytesAreTheSameWithoutIt) {
  const std::vector<char> debug = bytes_of(with_debug("sonvel.bin"));
  const std::vector<char> plain = bytes_of(without_debug("sonvel.bin"));
  ASSERT_FALSE(debug.empty());
  EXPECT_TRUE(debug == plain) << debug.size() << " bytes against " << plain.size();
  // Section by section too: the same loaded sections at the same addresses.
  const ElfImage a = ElfImage::load(with_debug("sonvel.elf")), b = ElfImage::load(without_debug("sonvel.elf"));
  std::vector<const ElfSection*> loaded_a, loaded_b;
  for (const ElfSection& s : a.sections()) if (s.flags & kShfAlloc) loaded_a.push_back(&s);
  for (const ElfSection& s : b.sections()) if (s.flags & kShfAlloc) loaded_b.push_back(&s);
  ASSERT_EQ(loaded_a.size(), loaded_b.size());
  for (std::size_t i = 0; i < loaded_a.size(); ++i) {
    SCOPED_TRACE(loaded_a[i]->name);
    EXPECT_EQ(loaded_a[i]->name, loaded_b[i]->name);
    EXPECT_EQ(loaded_a[i]->address, loaded_b[i]->address);
    EXPECT_EQ(loaded_a[i]->size, loaded_b[i]->size);
    EXPECT_TRUE(loaded_a[i]->contents == loaded_b[i]->contents);
  }
}

}  // namespace
}  // namespace sonvel::sim
