#pragma once
// The section table of an ELF32 little-endian image: enough to tell how much
// flash and SRAM the firmware takes. The simulator's reader gives segments
// and symbols; sizes per region need the sections themselves.
#include <cstdint>
#include <string>
#include <vector>

namespace sonvel::tools {

struct ElfSection {
  std::string name;
  std::uint32_t address = 0;  // run address (sh_addr)
  std::uint32_t size = 0;
  bool allocated = false;     // SHF_ALLOC: takes room on the chip
  bool has_bits = false;      // not SHT_NOBITS: its bytes are in the file (and so in flash)
};

struct ElfLoadSegment {
  std::uint32_t physical = 0;  // load address: where the bytes are programmed
  std::uint32_t virt = 0;      // run address
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
};

struct ElfLayout {
  std::vector<ElfSection> sections;
  std::vector<ElfLoadSegment> loads;
};

// Throws std::runtime_error naming the file and the problem.
ElfLayout read_elf_layout(const std::string& path);

}  // namespace sonvel::tools
