#pragma once
// A small reader for 32-bit little-endian ELF files (the firmware image and
// the module object): section headers, the symbol table and section contents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvel::elf {

inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint16_t kEtRel = 1;
inline constexpr std::uint16_t kEtExec = 2;
inline constexpr std::uint16_t kEmArm = 40;
inline constexpr std::uint8_t kSttFunc = 2;
inline constexpr std::uint8_t kStbLocal = 0;
inline constexpr std::uint8_t kStbGlobal = 1;
inline constexpr std::uint16_t kShnUndef = 0;

struct Section {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct Symbol {
  std::string name;       // as in the file (mangled for C++ functions)
  std::string base_name;  // demangled, without namespace of an unnamed namespace and parameter list
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  std::uint16_t section_index = 0;
  bool defined() const { return section_index != kShnUndef; }
};

class File {
 public:
  // Reads and parses `path`; on failure error() tells why.
  explicit File(const std::string& path);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::uint16_t type() const { return type_; }
  std::uint16_t machine() const { return machine_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  std::optional<Section> section(std::string_view name) const;
  // Every symbol whose raw name or base name is `name`.
  std::vector<Symbol> symbols_named(std::string_view name) const;
  // The 32-bit word at `address`, from the contents of the loaded section that holds it.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;
  std::optional<std::uint16_t> halfword_at(std::uint32_t address) const;

 private:
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned bytes) const;

  std::string error_;
  std::vector<std::uint8_t> bytes_;
  std::uint16_t type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace sonvel::elf
