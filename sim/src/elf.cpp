#include "sonvel/sim/elf.hpp"

#include "sonvel/sim/hex.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kSymbolBytes = 16;
constexpr std::string_view kUnnamedNamespace = "(anonymous namespace)::";

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, const std::string& what, ElfKind kind)
      : bytes_(bytes), what_(what), kind_(kind) {}

  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return static_cast<std::uint32_t>(bytes_[at]) | static_cast<std::uint32_t>(bytes_[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[at + 2]) << 16 | static_cast<std::uint32_t>(bytes_[at + 3]) << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }
  std::uint8_t u8(std::size_t at) const {
    need(at, 1);
    return bytes_[at];
  }
  void need(std::size_t at, std::size_t count) const {
    if (at > bytes_.size() || count > bytes_.size() - at) fail("truncated (an offset points past the end of the file)");
  }
  std::vector<std::uint8_t> slice(std::size_t at, std::size_t count) const {
    need(at, count);
    return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes_.begin() + static_cast<std::ptrdiff_t>(at + count));
  }
  std::string string_at(std::size_t at) const {
    std::string text;
    for (std::size_t i = at;; ++i) {
      if (i >= bytes_.size()) fail("truncated string table");
      if (bytes_[i] == 0) return text;
      text.push_back(static_cast<char>(bytes_[i]));
    }
  }
  [[noreturn]] void fail(const std::string& problem) const {
    const char* noun = kind_ == ElfKind::Executable ? "firmware image" : "module object";
    throw ElfError(what_ + ": not a usable " + noun + ": " + problem);
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  const std::string& what_;
  ElfKind kind_;
};

std::string demangle(const std::string& name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string result(text);
  std::free(text);
  return result;
}

std::string base_name_of(const std::string& demangled) {
  std::string base = strip_parameters(demangled);
  if (base.rfind(kUnnamedNamespace, 0) == 0) base.erase(0, kUnnamedNamespace.size());
  return base;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The file's type must be the one the caller asked for; running a module
// object is the likely slip, so that message names the fix.
void check_type(const Reader& r, std::uint16_t type, ElfKind kind) {
  if (kind == ElfKind::Executable && type == kEtRel)
    r.fail("not a linked executable but a relocatable object (ELF type 1); give the linked image (sonvel.elf)");
  if (kind == ElfKind::Executable && type != kEtExec)
    r.fail("not a linked executable (ELF type " + std::to_string(type) + ")");
  if (kind == ElfKind::Object && type != kEtRel)
    r.fail("not a relocatable object (ELF type " + std::to_string(type) + ")");
}

std::vector<ElfSegment> read_segments(const Reader& r) {
  const std::uint32_t phoff = r.u32(28);
  const std::uint16_t phentsize = r.u16(42);
  const std::uint16_t phnum = r.u16(44);
  if (phnum == 0) r.fail("no program headers");
  if (phentsize < 32) r.fail("program header entries too small");

  std::vector<ElfSegment> segments;
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
    if (r.u32(at) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(at + 4);
    const std::uint32_t paddr = r.u32(at + 12);
    const std::uint32_t filesz = r.u32(at + 16);
    const std::uint32_t memsz = r.u32(at + 20);
    if (memsz == 0) continue;
    if (filesz > memsz) r.fail("segment " + std::to_string(i) + " has more file bytes than memory bytes");
    ElfSegment segment;
    segment.address = paddr;
    segment.bytes = r.slice(offset, filesz);
    segment.bytes.resize(memsz, 0);
    segments.push_back(std::move(segment));
  }
  if (segments.empty()) r.fail("no loadable segment");
  return segments;
}

// The section headers with their names and contents; `links` gets each
// section's sh_link (a symbol table's string table).
std::vector<ElfSection> read_sections(const Reader& r, std::vector<std::uint32_t>& links) {
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t shentsize = r.u16(46);
  const std::uint16_t shnum = r.u16(48);
  const std::uint16_t shstrndx = r.u16(50);
  std::vector<ElfSection> sections;
  if (shoff == 0 || shnum == 0) return sections;  // a stripped image keeps its segments only
  if (shentsize < kSectionHeaderBytes) r.fail("section header entries too small");
  if (shstrndx >= shnum) r.fail("the section name table index " + std::to_string(shstrndx) + " is past the " +
                                std::to_string(shnum) + " sections");

  std::vector<std::uint32_t> name_offsets;
  for (unsigned i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
    ElfSection s;
    name_offsets.push_back(r.u32(sh));
    s.type = r.u32(sh + 4);
    s.flags = r.u32(sh + 8);
    s.address = r.u32(sh + 12);
    const std::uint32_t offset = r.u32(sh + 16);
    s.size = r.u32(sh + 20);
    links.push_back(r.u32(sh + 24));
    s.alignment = r.u32(sh + 32);
    if (s.type != kShtNobits) s.contents = r.slice(offset, s.size);
    sections.push_back(std::move(s));
  }
  if (shstrndx != 0) {
    const std::size_t names = shoff + static_cast<std::size_t>(shstrndx) * shentsize;
    const std::uint32_t names_offset = r.u32(names + 16);
    for (unsigned i = 0; i < shnum; ++i) sections[i].name = r.string_at(std::size_t{names_offset} + name_offsets[i]);
  }
  return sections;
}

std::vector<ElfSymbol> read_symbols(const Reader& r, const std::vector<ElfSection>& sections,
                                    const std::vector<std::uint32_t>& links) {
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t shentsize = r.u16(46);
  std::vector<ElfSymbol> symbols;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].type != kShtSymtab) continue;
    const std::size_t header = shoff + i * shentsize;
    const std::uint32_t offset = r.u32(header + 16);
    const std::uint32_t entsize = r.u32(header + 36);
    const std::uint32_t size = sections[i].size;
    if (entsize < kSymbolBytes || links[i] >= sections.size()) r.fail("malformed symbol table");
    const std::uint32_t strings = r.u32(shoff + std::size_t{links[i]} * shentsize + 16);
    for (std::uint32_t s = entsize; s + entsize <= size; s += entsize) {  // entry 0 is the null symbol
      const std::size_t at = std::size_t{offset} + s;
      ElfSymbol symbol;
      symbol.name = r.string_at(std::size_t{strings} + r.u32(at));
      if (symbol.name.empty() || symbol.name[0] == '$') continue;  // section and mapping symbols ($t, $d)
      symbol.value = r.u32(at + 4);
      symbol.size = r.u32(at + 8);
      symbol.type = r.u8(at + 12) & 0xF;
      symbol.binding = r.u8(at + 12) >> 4;
      symbol.section_index = r.u16(at + 14);
      symbol.demangled = demangle(symbol.name);
      symbol.base_name = base_name_of(symbol.demangled);
      symbols.push_back(std::move(symbol));
    }
  }
  return symbols;
}

bool matches(const ElfSymbol& s, std::string_view name) {
  return s.name == name || s.demangled == name || s.base_name == name ||
         (s.demangled != s.name && strip_parameters(s.demangled) == name);
}

}  // namespace

std::string strip_parameters(std::string_view demangled) {
  // A function's name ends in its parameter list, possibly followed by the
  // qualifiers of a member function; anything else has none to strip.
  std::string_view head = demangled;
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    while (!head.empty() && (head.back() == ' ' || head.back() == '&')) {
      head.remove_suffix(1);
      trimmed = true;
    }
    for (std::string_view qualifier : {"const", "volatile", "noexcept"}) {
      if (ends_with(head, qualifier)) {
        head.remove_suffix(qualifier.size());
        trimmed = true;
      }
    }
  }
  if (head.empty() || head.back() != ')') return std::string(demangled);
  int depth = 0;
  for (std::size_t i = head.size(); i-- > 0;) {
    if (head[i] == ')') ++depth;
    if (head[i] == '(' && --depth == 0) return i == 0 ? std::string(demangled) : std::string(head.substr(0, i));
  }
  return std::string(demangled);
}

ElfImage ElfImage::load(const std::string& path, ElfKind kind) {
  std::ifstream in(path, std::ios::binary);
  const char* noun = kind == ElfKind::Executable ? "firmware image" : "module object";
  if (!in) throw ElfError(path + ": cannot open the " + noun + " (" + std::strerror(errno) + ")");
  // A directory opens like a file and fails only on the first read.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ElfError(path + ": a directory, not a " + std::string(noun));
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    throw ElfError(path + ": cannot read the " + noun + " (" + e.what() + ")");
  }
  return parse(bytes, path, kind);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& what, ElfKind kind) {
  const Reader r(file, what, kind);
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0) r.fail("no ELF header");
  if (file[4] != 1) r.fail("not a 32-bit ELF file");
  if (file[5] != 1) r.fail("not little-endian");
  if (r.u16(18) != kEmArm) r.fail("built for machine " + std::to_string(r.u16(18)) + ", not ARM (40)");
  check_type(r, r.u16(16), kind);

  ElfImage image;
  image.type_ = r.u16(16);
  image.machine_ = r.u16(18);
  image.entry_ = r.u32(24);
  if (kind == ElfKind::Executable) image.segments_ = read_segments(r);
  std::vector<std::uint32_t> links;
  image.sections_ = read_sections(r, links);
  image.symbols_ = read_symbols(r, image.sections_, links);
  return image;
}

const ElfSection* ElfImage::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

const ElfSymbol* ElfImage::find(std::string_view name) const {
  for (const auto& s : symbols_)
    if (s.defined() && s.name == name) return &s;
  for (const auto& s : symbols_)
    if (s.defined() && s.demangled == name) return &s;
  for (const auto& s : symbols_)
    if (s.defined() && s.demangled != s.name && (strip_parameters(s.demangled) == name || s.base_name == name))
      return &s;
  return nullptr;
}

std::vector<const ElfSymbol*> ElfImage::named(std::string_view name) const {
  std::vector<const ElfSymbol*> found;
  for (const auto& s : symbols_)
    if (matches(s, name)) found.push_back(&s);
  return found;
}

std::optional<std::uint32_t> ElfImage::read(std::uint32_t address, unsigned bytes) const {
  for (const auto& s : sections_) {
    if (!s.loaded() || address < s.address || address - s.address > s.size || s.size - (address - s.address) < bytes)
      continue;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint32_t{s.contents[address - s.address + i]} << (8 * i);
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const { return read(address, 4); }

std::optional<std::uint16_t> ElfImage::halfword_at(std::uint32_t address) const {
  const auto value = read(address, 2);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

const ElfSymbol* ElfImage::containing(std::uint32_t address) const {
  // A sized symbol that holds the address wins; between several, a function,
  // then a global name, then the first. Labels without a size (assembly) hold
  // the addresses up to the next symbol.
  const ElfSymbol* best = nullptr;
  auto rank = [](const ElfSymbol& s) { return (s.function() ? 2 : 0) + (s.global() ? 1 : 0); };
  for (const auto& s : symbols_) {
    const std::uint32_t start = s.function() ? (s.value & ~1u) : s.value;
    if (!s.defined() || s.size == 0 || address < start || address - start >= s.size) continue;
    if (best == nullptr || rank(s) > rank(*best)) best = &s;
  }
  if (best != nullptr) return best;
  std::uint32_t best_start = 0;
  for (const auto& s : symbols_) {
    if (!s.defined() || !s.function() || s.size != 0) continue;
    const std::uint32_t start = s.value & ~1u;
    if (start > address || address - start > 0x1000) continue;
    if (best == nullptr || start > best_start || (start == best_start && rank(s) > rank(*best))) {
      best = &s;
      best_start = start;
    }
  }
  return best;
}

std::string ElfImage::describe(std::uint32_t address) const {
  const ElfSymbol* s = containing(address);
  if (s == nullptr) return hex32(address);
  const std::string name = strip_parameters(s->demangled);
  const std::uint32_t start = s->function() ? (s->value & ~1u) : s->value;
  if (address == start) return name;
  char offset[16];
  std::snprintf(offset, sizeof offset, "+0x%x", address - start);
  return name + offset;
}

}  // namespace sonvel::sim
