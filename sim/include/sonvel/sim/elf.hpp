#pragma once
// A small reader for ELF32 little-endian ARM files: the firmware image the
// simulator runs and, when asked, a relocatable module object. It gives the
// loadable segments at their load (physical) addresses, which is where they
// lie in the chip's flash, the section headers with their contents, and the
// symbol table with sizes, bindings and C++ names.
#include "sonvel/sim/chip.hpp"
#include "sonvel/sim/escape.hpp"
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvel::sim {

// Values from the ELF format, under the format's own names.
inline constexpr std::uint16_t kEtRel = 1;   // relocatable object
inline constexpr std::uint16_t kEtExec = 2;  // linked executable
inline constexpr std::uint16_t kEmArm = 40;
inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtStrtab = 3;
inline constexpr std::uint32_t kShtNobits = 8;  // occupies memory, no bytes in the file (.bss)
inline constexpr std::uint32_t kShfAlloc = 0x2;  // occupies memory when the program runs
inline constexpr std::uint8_t kSttNotype = 0;
inline constexpr std::uint8_t kSttObject = 1;
inline constexpr std::uint8_t kSttFunc = 2;
inline constexpr std::uint8_t kStbLocal = 0;
inline constexpr std::uint8_t kStbGlobal = 1;
inline constexpr std::uint8_t kStbWeak = 2;
inline constexpr std::uint16_t kShnUndef = 0;

// Where an image may load: "flash (0x00000000, 256 KiB) and SRAM (...)",
// for messages that refuse a segment.
std::string loadable_memory_text();

// A missing, unreadable or malformed file, one not built for ARM, or one of
// the wrong kind (an object where an executable is needed, or the reverse).
class ElfError : public std::runtime_error {
 public:
  // Whatever went into the message, it prints as one line.
  explicit ElfError(const std::string& message) : std::runtime_error(sonvel::sim::printable(message)) {}
};

// What the caller needs: an executable to run, or a module object to inspect.
enum class ElfKind { Executable, Object };

// Which sections' bytes an ElfImage keeps; every section's header is read.
enum class SectionContents {
  Loaded,  // the sections the program loads (SHF_ALLOC), the symbol and string tables
  All,     // every section's, debug information too: most of a debug build's file
};

struct ElfSegment {
  std::uint32_t address = 0;          // load address (p_paddr)
  std::vector<std::uint8_t> bytes;    // p_filesz bytes from the file, then zeros up to p_memsz
  std::uint32_t file_bytes = 0;       // p_filesz
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;    // run (virtual) address; 0 in an object
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::vector<std::uint8_t> contents;  // the bytes in the file; empty for kShtNobits and for
                                       // sections not kept (see SectionContents)

  // Holds bytes from the file at its address while the program runs.
  bool loaded() const { return (flags & kShfAlloc) != 0 && type != kShtNobits; }
};

struct ElfSymbol {
  std::string name;        // as in the symbol table (mangled for C++)
  std::string demangled;   // "sonvel::foo(int)", or the name itself for C symbols
  std::string base_name;   // demangled, without its parameter list and without "(anonymous namespace)::"
  std::uint32_t value = 0; // address; bit 0 set for Thumb functions
  std::uint32_t size = 0;
  std::uint8_t type = 0;   // kSttFunc, kSttObject, ...
  std::uint8_t binding = 0;
  std::uint16_t section_index = 0;

  bool function() const { return type == kSttFunc; }
  bool global() const { return binding != kStbLocal; }  // STB_GLOBAL or STB_WEAK
  bool defined() const { return section_index != kShnUndef; }
};

class FileParts;  // what of a file has been read (elf.cpp)

class ElfImage {
 public:
  // Reads the file; throws ElfError with a one-line message naming the file
  // (escaped) and the problem. Only a regular file of at most 32 MiB is read.
  // An Executable must be a linked ARM image whose loadable segments lie in
  // the chip's flash and SRAM (checked before they are copied), with the
  // vector table at flash address 0: an initial stack pointer in SRAM and a
  // Thumb reset vector into the image's flash. An Object must be a
  // relocatable file, and has no segments.
  // Only the parts of the file that the image keeps are read.
  static ElfImage load(const std::string& path, ElfKind kind = ElfKind::Executable,
                       SectionContents contents = SectionContents::Loaded);
  static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& what,
                        ElfKind kind = ElfKind::Executable, SectionContents contents = SectionContents::Loaded);

  std::uint16_t type() const { return type_; }  // kEtExec or kEtRel
  std::uint16_t machine() const { return machine_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  // Every named symbol but the ARM mapping symbols ($t, $d), defined or not.
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  // The first section called `name`; nullptr when there is none.
  const ElfSection* section(std::string_view name) const;

  // The defined symbol called `name`: exact name first, then the demangled
  // name, then the demangled name without its parameter list ("Ping_Init"
  // matches "Ping_Init(unsigned int, ...)") or its unnamed namespace.
  const ElfSymbol* find(std::string_view name) const;
  // Every symbol, defined or not, that any of find()'s rules calls `name`.
  std::vector<const ElfSymbol*> named(std::string_view name) const;
  // The defined function (or object) whose [value, value + size) holds
  // `address` (Thumb bit ignored); nullptr when none does.
  const ElfSymbol* containing(std::uint32_t address) const;
  // "IntDefaultHandler", "Ping_Init+0x1a", or "0x000002a4" when no symbol holds it.
  std::string describe(std::uint32_t address) const;

  // The little-endian word or halfword at a run address, from the loaded
  // section that holds all its bytes; nothing when none does. In an object
  // every section starts at 0, so this is for executables.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;
  std::optional<std::uint16_t> halfword_at(std::uint32_t address) const;

 private:
  static ElfImage parse_parts(FileParts& parts, const std::string& what, ElfKind kind, SectionContents contents);
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned bytes) const;

  std::uint16_t type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

// The name without its parameter list: "a::b(int) const" -> "a::b". A name
// that is no function ("(anonymous namespace)::x") comes back unchanged.
std::string strip_parameters(std::string_view demangled);

}  // namespace sonvel::sim
