#include "elf_sections.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sonvel::tools {
namespace {

constexpr std::uint32_t kShfAlloc = 0x2;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kPtLoad = 1;

class Bytes {
 public:
  Bytes(std::vector<std::uint8_t> data, std::string path) : data_(std::move(data)), path_(std::move(path)) {}

  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return static_cast<std::uint32_t>(data_[at]) | static_cast<std::uint32_t>(data_[at + 1]) << 8 |
           static_cast<std::uint32_t>(data_[at + 2]) << 16 | static_cast<std::uint32_t>(data_[at + 3]) << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
  }
  std::string string_at(std::size_t at) const {
    std::string text;
    for (; at < data_.size() && data_[at] != 0; ++at) text.push_back(static_cast<char>(data_[at]));
    if (at >= data_.size()) fail("a section name runs past the end of the file");
    return text;
  }
  void need(std::size_t at, std::size_t count) const {
    if (at > data_.size() || count > data_.size() - at) fail("truncated");
  }
  [[noreturn]] void fail(const std::string& problem) const {
    throw std::runtime_error(path_ + ": not a usable ELF32 image: " + problem);
  }
  std::size_t size() const { return data_.size(); }
  std::uint8_t at(std::size_t i) const { return data_[i]; }

 private:
  std::vector<std::uint8_t> data_;
  std::string path_;
};

}  // namespace

ElfLayout read_elf_layout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open the image");
  Bytes b(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), path);

  b.need(0, 52);
  if (b.at(0) != 0x7f || b.at(1) != 'E' || b.at(2) != 'L' || b.at(3) != 'F') b.fail("no ELF magic");
  if (b.at(4) != 1 || b.at(5) != 1) b.fail("not 32-bit little-endian");

  ElfLayout layout;
  const std::uint32_t phoff = b.u32(28);
  const std::uint16_t phentsize = b.u16(42), phnum = b.u16(44);
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t p = phoff + static_cast<std::size_t>(i) * phentsize;
    if (b.u32(p) != kPtLoad) continue;
    layout.loads.push_back({b.u32(p + 12), b.u32(p + 8), b.u32(p + 16), b.u32(p + 20)});
  }

  const std::uint32_t shoff = b.u32(32);
  const std::uint16_t shentsize = b.u16(46), shnum = b.u16(48), shstrndx = b.u16(50);
  if (shnum == 0) b.fail("no section table");
  if (shstrndx >= shnum) b.fail("section name table index out of range");
  const std::uint32_t names = b.u32(shoff + static_cast<std::size_t>(shstrndx) * shentsize + 16);
  for (unsigned i = 1; i < shnum; ++i) {
    const std::size_t s = shoff + static_cast<std::size_t>(i) * shentsize;
    ElfSection section;
    section.name = b.string_at(names + b.u32(s));
    const std::uint32_t type = b.u32(s + 4), flags = b.u32(s + 8);
    section.address = b.u32(s + 12);
    section.size = b.u32(s + 20);
    section.allocated = (flags & kShfAlloc) != 0;
    section.has_bits = type != kShtNobits;
    layout.sections.push_back(section);
  }
  return layout;
}

}  // namespace sonvel::tools
