#include "sonvel/sim/elf.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sonvel::sim {
namespace {

constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint16_t kTypeExec = 2;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttObject = 1;
constexpr unsigned kSttFunc = 2;

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, const std::string& what) : bytes_(bytes), what_(what) {}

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
  std::string string_at(std::size_t at) const {
    std::string text;
    for (std::size_t i = at;; ++i) {
      if (i >= bytes_.size()) fail("truncated string table");
      if (bytes_[i] == 0) return text;
      text.push_back(static_cast<char>(bytes_[i]));
    }
  }
  [[noreturn]] void fail(const std::string& problem) const {
    throw ElfError(what_ + ": not a usable firmware image: " + problem);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  const std::string& what_;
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

}  // namespace

std::string strip_parameters(std::string_view demangled) {
  // The parameter list is the last top-level "(...)" group; templates and
  // operator() are rare enough in firmware symbols to take the simple route.
  int depth = 0;
  for (std::size_t i = demangled.size(); i-- > 0;) {
    const char c = demangled[i];
    if (c == ')') ++depth;
    if (c == '(' && --depth == 0) return std::string(demangled.substr(0, i));
  }
  return std::string(demangled);
}

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open the firmware image (" + std::strerror(errno) + ")");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(bytes, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& what) {
  const Reader r(file, what);
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0) r.fail("no ELF header");
  if (file[4] != 1) r.fail("not a 32-bit ELF file");
  if (file[5] != 1) r.fail("not little-endian");
  if (r.u16(18) != kMachineArm) r.fail("built for machine " + std::to_string(r.u16(18)) + ", not ARM (40)");
  if (r.u16(16) != kTypeExec) r.fail("not a linked executable (ELF type " + std::to_string(r.u16(16)) + ")");

  ElfImage image;
  image.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28);
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42);
  const std::uint16_t phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46);
  const std::uint16_t shnum = r.u16(48);
  if (phnum == 0) r.fail("no program headers");
  if (phentsize < 32) r.fail("program header entries too small");

  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
    if (r.u32(at) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(at + 4);
    const std::uint32_t paddr = r.u32(at + 12);
    const std::uint32_t filesz = r.u32(at + 16);
    const std::uint32_t memsz = r.u32(at + 20);
    if (memsz == 0) continue;
    if (filesz > memsz) r.fail("segment " + std::to_string(i) + " has more file bytes than memory bytes");
    r.need(offset, filesz);
    ElfSegment segment;
    segment.address = paddr;
    segment.bytes.assign(file.begin() + offset, file.begin() + offset + filesz);
    segment.bytes.resize(memsz, 0);
    image.segments_.push_back(std::move(segment));
  }
  if (image.segments_.empty()) r.fail("no loadable segment");

  if (shoff != 0 && shnum != 0) {
    if (shentsize < 40) r.fail("section header entries too small");
    for (unsigned i = 0; i < shnum; ++i) {
      const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
      if (r.u32(sh + 4) != kShtSymtab) continue;
      const std::uint32_t offset = r.u32(sh + 16);
      const std::uint32_t size = r.u32(sh + 20);
      const std::uint32_t link = r.u32(sh + 24);
      const std::uint32_t entsize = r.u32(sh + 36);
      if (entsize < 16 || link >= shnum) r.fail("malformed symbol table");
      const std::size_t strsh = shoff + static_cast<std::size_t>(link) * shentsize;
      const std::uint32_t stroff = r.u32(strsh + 16);
      r.need(offset, size);
      for (std::uint32_t s = entsize; s + entsize <= size; s += entsize) {  // entry 0 is the null symbol
        const std::size_t at = offset + s;
        const unsigned type = r.u8(at + 12) & 0xF;
        if (type != kSttFunc && type != kSttObject && type != 0) continue;
        const std::uint16_t shndx = r.u16(at + 14);
        if (shndx == 0) continue;  // undefined
        ElfSymbol symbol;
        symbol.name = r.string_at(stroff + r.u32(at));
        if (symbol.name.empty() || symbol.name[0] == '$') continue;  // mapping symbols ($t, $d)
        symbol.value = r.u32(at + 4);
        symbol.size = r.u32(at + 8);
        symbol.function = type == kSttFunc;
        symbol.global = (r.u8(at + 12) >> 4) != 0;
        symbol.demangled = demangle(symbol.name);
        image.symbols_.push_back(std::move(symbol));
      }
    }
  }
  return image;
}

const ElfSymbol* ElfImage::find(std::string_view name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return &s;
  for (const auto& s : symbols_)
    if (s.demangled == name) return &s;
  for (const auto& s : symbols_)
    if (s.demangled != s.name && strip_parameters(s.demangled) == name) return &s;
  return nullptr;
}

const ElfSymbol* ElfImage::containing(std::uint32_t address) const {
  // A sized symbol that holds the address wins; between several, a function,
  // then a global name, then the first. Labels without a size (assembly) hold
  // the addresses up to the next symbol.
  const ElfSymbol* best = nullptr;
  auto rank = [](const ElfSymbol& s) { return (s.function ? 2 : 0) + (s.global ? 1 : 0); };
  for (const auto& s : symbols_) {
    const std::uint32_t start = s.function ? (s.value & ~1u) : s.value;
    if (s.size == 0 || address < start || address - start >= s.size) continue;
    if (best == nullptr || rank(s) > rank(*best)) best = &s;
  }
  if (best != nullptr) return best;
  std::uint32_t best_start = 0;
  for (const auto& s : symbols_) {
    if (!s.function || s.size != 0) continue;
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
  char hex[16];
  const ElfSymbol* s = containing(address);
  if (s == nullptr) {
    std::snprintf(hex, sizeof hex, "0x%08x", address);
    return hex;
  }
  const std::string name = strip_parameters(s->demangled);
  const std::uint32_t start = s->function ? (s->value & ~1u) : s->value;
  if (address == start) return name;
  std::snprintf(hex, sizeof hex, "+0x%x", address - start);
  return name + hex;
}

}  // namespace sonvel::sim
