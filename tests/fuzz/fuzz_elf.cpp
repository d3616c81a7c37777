// The ELF reader on arbitrary bytes: it accepts an image or throws ElfError
// with one printable line, never crashes, never allocates beyond its bounds,
// and what it accepts fits the chip (segments in flash or SRAM, a vector table
// at 0 with a stack pointer in SRAM and a Thumb reset vector in flash).
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "sonvel/sim/elf.hpp"

using namespace sonvel::sim;

namespace {

bool inside(const chip::MemoryRegion& region, std::uint32_t address, std::size_t bytes) {
  return address >= region.base && address - region.base <= region.size && bytes <= region.size - (address - region.base);
}

void check_accepted(const ElfImage& image) {
  std::size_t loaded = 0;
  for (const ElfSegment& s : image.segments()) {
    if (!inside(chip::kFlash, s.address, s.bytes.size()) && !inside(chip::kSram, s.address, s.bytes.size()))
      sonvel::fuzz::broken("segment outside the chip's memory accepted", std::to_string(s.address));
    loaded += s.bytes.size();
  }
  if (loaded > chip::kFlash.size + chip::kSram.size) sonvel::fuzz::broken("more bytes loaded than the chip has", "");
  const ElfSegment* table = nullptr;
  for (const ElfSegment& s : image.segments())
    if (s.address == chip::kFlash.base && s.file_bytes >= 8) table = &s;
  if (table == nullptr) sonvel::fuzz::broken("accepted without a vector table at 0", "");
  auto word = [&](unsigned at) {
    return static_cast<std::uint32_t>(table->bytes[at]) | static_cast<std::uint32_t>(table->bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(table->bytes[at + 2]) << 16 | static_cast<std::uint32_t>(table->bytes[at + 3]) << 24;
  };
  if (!inside(chip::kSram, word(0) - 1, 1)) sonvel::fuzz::broken("initial stack pointer outside SRAM", std::to_string(word(0)));
  if ((word(4) & 1) == 0 || !inside(chip::kFlash, word(4) & ~1u, 2)) sonvel::fuzz::broken("reset vector", std::to_string(word(4)));
  // Names and lookups must work on whatever symbols were read.
  for (const ElfSymbol& s : image.symbols()) {
    (void)image.describe(s.value);
    (void)image.find(s.name);
  }
  (void)image.word_at(0);
  (void)image.halfword_at(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  for (const ElfKind kind : {ElfKind::Executable, ElfKind::Object}) {
    try {
      const ElfImage image = ElfImage::parse(bytes, "fuzz\n.elf", kind);
      if (kind == ElfKind::Executable) check_accepted(image);
    } catch (const ElfError& e) {
      sonvel::fuzz::expect_one_printable_line("ElfError message", e.what());
    }
  }
  return 0;
}
