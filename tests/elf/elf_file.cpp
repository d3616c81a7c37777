/*
 * Loads a 32-bit little-endian ELF file into memory once and answers every lookup from that copy.
 * The constructor parses in stages, file header, section headers, section names, then symbols,
 * because each stage uses what the one before it filled in. A failed check sets error_ and returns
 * with the later stages undone, so callers ask ok() before they use a result. Lookups search the
 * parsed section and symbol lists, and address reads go back to the raw bytes through the
 * section's file offset.
 */
#include "elf_file.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sonvel::elf {
namespace {

constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShfAlloc = 0x2;

// When demangling fails, as for a plain C name, the raw name is kept. Otherwise
// "_ZN12_GLOBAL__N_15NmiSREv" becomes "(anonymous namespace)::NmiSR()" and ends as "NmiSR".
std::string demangled_base_name(const std::string& name) {
  std::string text = name;
  int status = 0;
  if (char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status); status == 0 && d != nullptr) {
    text = d;
    std::free(d);
  }
  constexpr std::string_view kUnnamed = "(anonymous namespace)::";
  // Must come before the cut at '(' because this prefix itself starts with one, and the cut would
  // leave an empty name.
  if (text.rfind(kUnnamed, 0) == 0) text.erase(0, kUnnamed.size());
  if (const auto paren = text.find('('); paren != std::string::npos) text.erase(paren);
  return text;
}

}  // namespace

File::File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "cannot open " + path;
    return;
  }
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  // Bytes past the end read as 0, so the wider readers built on this one never index outside
  // bytes_.
  auto u8 = [&](std::size_t at) -> std::uint32_t { return at < bytes_.size() ? bytes_[at] : 0; };
  auto u16 = [&](std::size_t at) { return u8(at) | u8(at + 1) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto c_string = [&](std::size_t at) {
    std::string s;
    while (at < bytes_.size() && bytes_[at] != 0) s.push_back(static_cast<char>(bytes_[at++]));
    return s;
  };

  constexpr unsigned char kMagic[] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */};
  if (bytes_.size() < 52 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes_.begin())) {
    error_ = path + " is not a 32-bit little-endian ELF file";
    return;
  }
  type_ = static_cast<std::uint16_t>(u16(16));
  machine_ = static_cast<std::uint16_t>(u16(18));
  entry_ = u32(24);
  const std::uint32_t shoff = u32(32);
  const std::uint32_t shentsize = u16(46);
  const std::uint32_t shnum = u16(48);
  const std::uint32_t shstrndx = u16(50);
  if (shentsize != 40 || shoff + shnum * shentsize > bytes_.size() || shstrndx >= shnum) {
    error_ = path + ": damaged section header table";
    return;
  }

  std::vector<std::uint32_t> name_offsets, links;
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::size_t h = shoff + i * shentsize;
    Section s;
    name_offsets.push_back(u32(h));
    s.type = u32(h + 4);
    s.flags = u32(h + 8);
    s.address = u32(h + 12);
    s.offset = u32(h + 16);
    s.size = u32(h + 20);
    links.push_back(u32(h + 24));
    s.alignment = u32(h + 32);
    sections_.push_back(s);
  }
  // Names need a second pass: the section holding them can come after sections that refer to it.
  const std::uint32_t names = sections_[shstrndx].offset;
  for (std::uint32_t i = 0; i < shnum; ++i) sections_[i].name = c_string(names + name_offsets[i]);

  for (std::uint32_t i = 0; i < shnum; ++i) {
    if (sections_[i].type != kShtSymtab) continue;
    const std::uint32_t strings = sections_[links[i]].offset;
    // Entries are 16 bytes, and a partial one at the end is dropped: a size of 40 gives two
    // symbols.
    for (std::uint32_t at = sections_[i].offset; at + 16 <= sections_[i].offset + sections_[i].size; at += 16) {
      Symbol sym;
      sym.name = c_string(strings + u32(at));
      sym.value = u32(at + 4);
      sym.size = u32(at + 8);
      sym.type = static_cast<std::uint8_t>(u8(at + 12) & 0xF);
      // One byte holds both fields: 0x12 is type 2 (function) with binding 1 (global).
      sym.binding = static_cast<std::uint8_t>(u8(at + 12) >> 4);
      sym.section_index = static_cast<std::uint16_t>(u16(at + 14));
      // Nameless entries are skipped, so an index into symbols_ is not the symbol's index in the
      // file.
      if (sym.name.empty()) continue;
      sym.base_name = demangled_base_name(sym.name);
      symbols_.push_back(sym);
    }
  }
}

std::optional<Section> File::section(std::string_view name) const {
  for (const Section& s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<Symbol> File::symbols_named(std::string_view name) const {
  std::vector<Symbol> found;
  for (const Symbol& s : symbols_)
    if (s.name == name || s.base_name == name) found.push_back(s);
  return found;
}

std::optional<std::uint32_t> File::read(std::uint32_t address, unsigned bytes) const {
  for (const Section& s : sections_) {
    // The whole range must lie in one section. A NOBITS section has no bytes in the file, so its
    // addresses give nothing rather than zeros.
    if ((s.flags & kShfAlloc) == 0 || s.type == kShtNobits || address < s.address || address + bytes > s.address + s.size) continue;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint32_t{bytes_[s.offset + (address - s.address) + i]} << (8 * i);
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> File::word_at(std::uint32_t address) const { return read(address, 4); }

std::optional<std::uint16_t> File::halfword_at(std::uint32_t address) const {
  const auto v = read(address, 2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace sonvel::elf
