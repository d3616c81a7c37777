#pragma once
// A small reader for the firmware image: ELF32, little-endian, ARM. It gives
// the loadable segments at their load (physical) addresses, which is where
// they lie in the chip's flash, and the symbol table with sizes and C++ names.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvel::sim {

// A missing, unreadable or malformed image, or one not built for ARM.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t address = 0;          // load address (p_paddr)
  std::vector<std::uint8_t> bytes;    // p_filesz bytes from the file, then zeros up to p_memsz
};

struct ElfSymbol {
  std::string name;        // as in the symbol table (mangled for C++)
  std::string demangled;   // "sonvel::foo(int)", or the name itself for C symbols
  std::uint32_t value = 0; // address; bit 0 set for Thumb functions
  std::uint32_t size = 0;
  bool function = false;
  bool global = false;     // STB_GLOBAL or STB_WEAK
};

class ElfImage {
 public:
  // Reads the file; throws ElfError with a message naming the file and the problem.
  static ElfImage load(const std::string& path);
  static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& what);

  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::uint32_t entry() const { return entry_; }

  // Exact name first, then the demangled name, then the demangled name without
  // its parameter list ("Ping_Init" matches "Ping_Init(unsigned int, ...)").
  const ElfSymbol* find(std::string_view name) const;
  // The function (or object) whose [value, value + size) holds `address`
  // (Thumb bit ignored); nullptr when none does.
  const ElfSymbol* containing(std::uint32_t address) const;
  // "IntDefaultHandler", "Ping_Init+0x1a", or "0x000002a4" when no symbol holds it.
  std::string describe(std::uint32_t address) const;

 private:
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::uint32_t entry_ = 0;
};

// The name without its parameter list: "a::b(int) const" -> "a::b".
std::string strip_parameters(std::string_view demangled);

}  // namespace sonvel::sim
