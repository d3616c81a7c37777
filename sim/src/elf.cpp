#include "sonvel/sim/elf.hpp"

#include "sonvel/sim/hex.hpp"
#include "sonvel/sim/input.hpp"

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace sonvel::sim {
namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kProgramHeaderBytes = 32;
constexpr std::uint32_t kSectionHeaderBytes = 40;
constexpr std::uint32_t kSymbolBytes = 16;
constexpr std::string_view kUnnamedNamespace = "(anonymous namespace)::";

// Bounds on what a file for this chip can hold, checked before anything is
// allocated from the header's figures. An image for 256 KiB of flash with
// full debug information stays far below them.
constexpr std::size_t kMaxFileBytes = 32u << 20;
constexpr unsigned kMaxProgramHeaders = 256;
constexpr unsigned kMaxSections = 4096;
constexpr std::size_t kMaxSymbols = 200'000;
constexpr std::size_t kMaxNameBytes = 4096;        // one symbol's name
constexpr std::size_t kMaxAllNameBytes = 64u << 20;  // all of them, demangled copies included

constexpr std::size_t kElfHeaderBytes = 52;
constexpr std::size_t kBlockBytes = 4096;  // the file is read in whole blocks

}  // namespace

// The bytes of an image file that the reader may look at. The file is read in
// blocks of 4 KiB, each once, as the parts of the image need them: the
// headers, the loadable segments, the loaded sections and the symbol and
// string tables. A debug build's image is mostly debug information, which the
// simulator does not need, so it stays unread and its part of the buffer
// untouched (fresh memory costs a page fault per page on first touch).
class FileParts {
 public:
  // A file in memory: every byte is there, but only the parts are looked at,
  // so that a file reads the same from memory as from disk.
  FileParts(const std::uint8_t* bytes, std::size_t size)
      : data_(bytes), size_(size), read_(size / kBlockBytes + 1, false) {}
  // A file on disk, read into anonymous memory: zero pages until a block is read.
  explicit FileParts(const RegularFile& file) : file_(&file), size_(file.size()), read_(size_ / kBlockBytes + 1, false) {
    if (size_ == 0) return;
    mapped_ = (size_ + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    void* buffer = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buffer == MAP_FAILED) throw std::bad_alloc();
    buffer_ = static_cast<std::uint8_t*>(buffer);
    data_ = buffer_;
  }
  ~FileParts() {
    if (buffer_ != nullptr) ::munmap(buffer_, mapped_);
  }
  FileParts(const FileParts&) = delete;
  FileParts& operator=(const FileParts&) = delete;

  // Reads the blocks that hold [at, at + count), clamped to the file, that
  // are not read yet. Each block is read at most once, so no header can make
  // the reader read more than the file.
  void want(std::size_t at, std::size_t count) {
    if (at >= size_ || count == 0) return;
    const std::size_t end = at + std::min(count, size_ - at);
    const std::size_t last = (end - 1) / kBlockBytes;
    for (std::size_t block = at / kBlockBytes; block <= last; ++block) {
      if (read_[block]) continue;
      std::size_t run = block;
      while (run + 1 <= last && !read_[run + 1]) ++run;
      if (file_ != nullptr) {
        const std::size_t from = block * kBlockBytes, to = std::min(size_, (run + 1) * kBlockBytes);
        file_->read_at(from, to - from, buffer_ + from);
      }
      for (std::size_t b = block; b <= run; ++b) read_[b] = true;
      block = run;
    }
  }
  // In the file and read.
  bool has(std::size_t at, std::size_t count) const {
    if (at > size_ || count > size_ - at) return false;
    for (std::size_t block = at / kBlockBytes; count != 0 && block <= (at + count - 1) / kBlockBytes; ++block)
      if (!read_[block]) return false;
    return true;
  }
  // Where the read bytes that begin at `at` end: the file's end or the first
  // block not read.
  std::size_t read_end(std::size_t at) const {
    std::size_t block = at / kBlockBytes;
    while (block * kBlockBytes < size_ && read_[block]) ++block;
    return std::max(at, std::min(size_, block * kBlockBytes));
  }
  // Little-endian, for choosing what to read: 0 where the bytes are not there
  // (the parse then says what is wrong with the file).
  std::uint32_t peek(std::size_t at, unsigned bytes) const {
    if (!has(at, bytes)) return 0;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(data_[at + i]) << (8 * i);
    return value;
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const RegularFile* file_ = nullptr;
  std::uint8_t* buffer_ = nullptr;
  std::size_t mapped_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<bool> read_;  // by block
};

namespace {

class Reader {
 public:
  Reader(const FileParts& parts, const std::string& what, ElfKind kind) : parts_(parts), what_(what), kind_(kind) {}

  std::uint32_t u32(std::size_t at) const {
    const std::uint8_t* b = bytes(at, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    const std::uint8_t* b = bytes(at, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::uint8_t u8(std::size_t at) const { return *bytes(at, 1); }
  std::size_t size() const { return parts_.size(); }
  void need(std::size_t at, std::size_t count) const {
    if (at > size() || count > size() - at) fail("truncated (an offset points past the end of the file)");
  }
  std::vector<std::uint8_t> slice(std::size_t at, std::size_t count) const {
    const std::uint8_t* b = bytes(at, count);
    return std::vector<std::uint8_t>(b, b + count);
  }
  std::string string_at(std::size_t at) const {
    if (at >= size()) fail("truncated string table");
    if (!parts_.has(at, 1)) fail("a name lies outside the file's string tables");
    const std::size_t end = parts_.read_end(at);
    const std::size_t room = std::min(end - at, kMaxNameBytes + 1);
    const auto* begin = parts_.data() + at;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(begin, 0, room));
    if (nul == nullptr && room > kMaxNameBytes) fail("a name longer than 4 KiB in a string table");
    if (nul == nullptr && end == size()) fail("truncated string table");
    if (nul == nullptr) fail("a name runs outside the file's string tables");
    return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin));
  }
  [[noreturn]] void fail(const std::string& problem) const {
    const char* noun = kind_ == ElfKind::Executable ? "firmware image" : "module object";
    throw ElfError(what_ + ": not a usable " + noun + ": " + problem);
  }

 private:
  // In the file (else the file is truncated) and read (else the parts chosen
  // to read missed one the parse uses: our fault, not the file's).
  const std::uint8_t* bytes(std::size_t at, std::size_t count) const {
    need(at, count);
    if (!parts_.has(at, count)) throw std::logic_error("the ELF reader used bytes it did not read");
    return parts_.data() + at;
  }

  const FileParts& parts_;
  const std::string& what_;
  ElfKind kind_;
};

std::string demangle(const std::string& name) {
  // A real C++ name is far shorter; a longer one is kept as written rather
  // than given to the demangler, whose work can grow quickly with the length.
  if (name.rfind("_Z", 0) != 0 || name.size() > 1024) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string result(text);
  std::free(text);
  if (result.size() > kMaxNameBytes) return name;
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

// The processor a file is for, with its article: "an x86-64"; empty for ARM
// and for numbers not listed.
std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case 2: return "a SPARC";
    case 3: return "an x86 (i386)";
    case 8: return "a MIPS";
    case 20: return "a PowerPC";
    case 21: return "a 64-bit PowerPC";
    case 22: return "an IBM S/390";
    case 43: return "a SPARC V9";
    case 62: return "an x86-64";
    case 83: return "an AVR";
    case 94: return "an Xtensa";
    case 105: return "an MSP430";
    case 183: return "an AArch64 (64-bit Arm)";
    case 243: return "a RISC-V";
    default: return {};  // unknown here: named by number once the header is known to be sound
  }
}

std::string file_type_name(std::uint16_t type) {
  switch (type) {
    case kEtRel: return "object file";
    case kEtExec:
    case 3: return "executable";  // ET_DYN: a position-independent executable or a shared library
    case 4: return "core dump";
    default: return "ELF file";
  }
}

bool ends_with_any_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = text[text.size() - tail.size() + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tail[i]) return false;
  }
  return true;
}

bool looks_like_intel_hex(const FileParts& file) {
  if (!file.has(0, 11) || file.data()[0] != ':') return false;
  for (std::size_t i = 1; i < 11; ++i)
    if (!std::isxdigit(file.data()[i])) return false;
  return true;
}

// A raw flash image begins with the vector table: a stack top in SRAM, then a
// reset handler in flash with its Thumb bit set.
bool looks_like_raw_flash(const FileParts& file) {
  if (!file.has(0, 8)) return false;
  const std::uint32_t sp = file.peek(0, 4), reset = file.peek(4, 4);
  return sp > chip::kSram.base && sp - chip::kSram.base <= chip::kSram.size && (reset & 1) != 0 &&
         reset < chip::kFlash.size;
}

// What a file that is no ELF file is, and what to give instead.
[[noreturn]] void refuse_non_elf(const Reader& r, const FileParts& file, const std::string& what,
                                 ElfKind kind) {
  const std::string fix = kind == ElfKind::Executable ? "give the .elf (the linked image, e.g. build/firmware/sonvel.elf)"
                                                      : "give the .o that the compiler wrote";
  if (looks_like_intel_hex(file) || ends_with_any_case(what, ".hex"))
    r.fail("an Intel HEX file, not an ELF file: " + fix);
  if (looks_like_raw_flash(file) || ends_with_any_case(what, ".bin"))
    r.fail("a raw binary, not an ELF file: " + fix);
  r.fail("no ELF header, not an ELF file: " + fix);
}

struct LoadHeader {
  unsigned index = 0;
  std::uint32_t offset = 0, address = 0, file_bytes = 0, memory_bytes = 0;
};

// Every loadable segment, checked against the chip's memory before its bytes
// are copied: inside flash or SRAM, its file bytes inside the file, no two
// overlapping. Together these bound what the image can make us allocate.
std::vector<ElfSegment> read_segments(const Reader& r) {
  const std::uint32_t phoff = r.u32(28);
  const std::uint16_t phentsize = r.u16(42);
  const std::uint16_t phnum = r.u16(44);
  if (phnum == 0) r.fail("no program headers");
  if (phnum > kMaxProgramHeaders)
    r.fail(std::to_string(phnum) + " program headers (an image for this chip has a few; at most " +
           std::to_string(kMaxProgramHeaders) + ")");
  if (phentsize < kProgramHeaderBytes) r.fail("program header entries too small");
  r.need(phoff, std::size_t{phnum} * phentsize);

  std::vector<LoadHeader> loads;
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
    if (r.u32(at) != kPtLoad) continue;
    LoadHeader h{i, r.u32(at + 4), r.u32(at + 12), r.u32(at + 16), r.u32(at + 20)};
    if (h.memory_bytes == 0) continue;
    const std::string name = "segment " + std::to_string(i) + " at " + hex32(h.address) + " (" +
                             std::to_string(h.memory_bytes) + " bytes)";
    if (h.file_bytes > h.memory_bytes) r.fail(name + " has more file bytes than memory bytes");
    if (!chip::kFlash.contains(h.address, h.memory_bytes) && !chip::kSram.contains(h.address, h.memory_bytes))
      r.fail(name + " lies outside " + loadable_memory_text());
    r.need(h.offset, h.file_bytes);
    for (const LoadHeader& other : loads) {
      if (h.address < other.address + std::uint64_t{other.memory_bytes} &&
          other.address < h.address + std::uint64_t{h.memory_bytes})
        r.fail(name + " overlaps segment " + std::to_string(other.index) + " at " + hex32(other.address));
    }
    loads.push_back(h);
  }
  if (loads.empty()) r.fail("no loadable segment");

  std::vector<ElfSegment> segments;
  for (const LoadHeader& h : loads) {
    ElfSegment segment;
    segment.address = h.address;
    segment.bytes = r.slice(h.offset, h.file_bytes);
    segment.file_bytes = h.file_bytes;
    segment.bytes.resize(h.memory_bytes, 0);
    segments.push_back(std::move(segment));
  }
  return segments;
}

// The file bytes of the segment that holds [address, address + bytes); null
// when none does.
const std::uint8_t* segment_bytes(const std::vector<ElfSegment>& segments, std::uint32_t address, std::uint32_t bytes) {
  for (const ElfSegment& s : segments) {
    if (address >= s.address && address - s.address <= s.file_bytes && bytes <= s.file_bytes - (address - s.address))
      return s.bytes.data() + (address - s.address);
  }
  return nullptr;
}

// What reset needs from the image (Cortex-M: the first two words of the
// vector table at address 0): a main stack pointer in SRAM and a reset
// handler in the image's flash, as a Thumb address.
void check_vector_table(const Reader& r, const std::vector<ElfSegment>& segments) {
  const std::uint8_t* table = segment_bytes(segments, chip::kFlash.base, 8);
  if (table == nullptr) {
    std::uint32_t lowest = 0xFFFFFFFF;
    for (const ElfSegment& s : segments)
      if (s.file_bytes != 0) lowest = std::min(lowest, s.address);
    r.fail("no vector table at flash address 0x00000000, where the core reads the stack pointer and reset "
           "vector" + std::string(lowest == 0xFFFFFFFF ? "" : " (the image's first loaded byte is at " + hex32(lowest) + ")") +
           ": link the vector table to address 0");
  }
  auto word = [&](unsigned at) {
    return static_cast<std::uint32_t>(table[at]) | static_cast<std::uint32_t>(table[at + 1]) << 8 |
           static_cast<std::uint32_t>(table[at + 2]) << 16 | static_cast<std::uint32_t>(table[at + 3]) << 24;
  };
  const std::uint32_t sp = word(0), reset = word(4);
  if (sp <= chip::kSram.base || sp - chip::kSram.base > chip::kSram.size)
    r.fail("initial stack pointer " + hex32(sp) + " (word 0 of the vector table) is not in SRAM (above " +
           hex32(chip::kSram.base) + ", at most " + hex32(chip::kSram.base + chip::kSram.size) + ")");
  if ((reset & 1) == 0)
    r.fail("reset vector " + hex32(reset) +
           " (word 1 of the vector table) has the Thumb bit clear: the core can only run Thumb code");
  const std::uint32_t entry = reset & ~1u;
  if (!chip::kFlash.contains(entry, 2) || segment_bytes(segments, entry, 2) == nullptr)
    r.fail("reset vector " + hex32(reset) + " (word 1 of the vector table) does not point into the image's code in flash");
}
// The section headers with their names and contents; `links` gets each
// section's sh_link (a symbol table's string table).
// Whether a section's bytes are kept (and read from the file).
bool contents_kept(std::uint32_t type, std::uint32_t flags, SectionContents contents) {
  return contents == SectionContents::All || (flags & kShfAlloc) != 0 || type == kShtSymtab || type == kShtStrtab;
}

std::vector<ElfSection> read_sections(const Reader& r, std::vector<std::uint32_t>& links, SectionContents contents) {
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t shentsize = r.u16(46);
  const std::uint16_t shnum = r.u16(48);
  const std::uint16_t shstrndx = r.u16(50);
  std::vector<ElfSection> sections;
  if (shoff == 0 || shnum == 0) return sections;  // a stripped image keeps its segments only
  if (shentsize < kSectionHeaderBytes) r.fail("section header entries too small");
  if (shnum > kMaxSections) r.fail(std::to_string(shnum) + " sections (at most " + std::to_string(kMaxSections) + ")");
  r.need(shoff, std::size_t{shnum} * shentsize);
  if (shstrndx >= shnum) r.fail("the section name table index " + std::to_string(shstrndx) + " is past the " +
                                std::to_string(shnum) + " sections");

  std::vector<std::uint32_t> name_offsets;
  // Sections hold parts of the file: together no more than the file (the
  // headers could otherwise make one byte range count many times).
  std::size_t content_bytes = 0;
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
    if (s.type != kShtNobits) {
      r.need(offset, s.size);
      content_bytes += s.size;
      if (content_bytes > r.size()) r.fail("the sections' contents add up to more than the file");
      if (contents_kept(s.type, s.flags, contents)) s.contents = r.slice(offset, s.size);
    }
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
  std::size_t entries = 0;
  for (const ElfSection& s : sections)
    if (s.type == kShtSymtab) entries += s.size / kSymbolBytes;
  symbols.reserve(std::min<std::size_t>(entries, 4096));  // one allocation for an ordinary image
  std::size_t name_bytes = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].type != kShtSymtab) continue;
    const std::size_t header = shoff + i * shentsize;
    const std::uint32_t offset = r.u32(header + 16);
    const std::uint32_t entsize = r.u32(header + 36);
    const std::uint32_t size = sections[i].size;
    if (entsize < kSymbolBytes || links[i] >= sections.size()) r.fail("malformed symbol table");
    const std::uint32_t strings = r.u32(shoff + std::size_t{links[i]} * shentsize + 16);
    for (std::uint64_t s = entsize; s + entsize <= size; s += entsize) {  // entry 0 is the null symbol
      const std::size_t at = std::size_t{offset} + static_cast<std::size_t>(s);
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
      name_bytes += symbol.name.size() + symbol.demangled.size() + symbol.base_name.size();
      if (name_bytes > kMaxAllNameBytes) r.fail("the symbol names add up to more than 64 MiB");
      if (symbols.size() == kMaxSymbols) r.fail("more than " + std::to_string(kMaxSymbols) + " symbols");
      symbols.push_back(std::move(symbol));
    }
  }
  return symbols;
}

// Reads the parts of the file that the parse uses, in three rounds: the first
// block (the ELF header, or what shows the file is no ELF file); the program
// and section header tables; then what they point to: the loadable segments,
// the section name table, and the sections whose bytes are kept, with each
// symbol table's string table. Figures the parse refuses choose nothing.
void read_image_parts(FileParts& parts, SectionContents contents) {
  if (contents == SectionContents::All) {
    parts.want(0, parts.size());
    return;
  }
  parts.want(0, kBlockBytes);
  if (!parts.has(0, kElfHeaderBytes) || parts.data()[4] != 1 || parts.data()[5] != 1) return;
  const std::uint32_t phoff = parts.peek(28, 4), shoff = parts.peek(32, 4);
  const std::uint32_t phentsize = parts.peek(42, 2), phnum = parts.peek(44, 2);
  const std::uint32_t shentsize = parts.peek(46, 2), shnum = parts.peek(48, 2), shstrndx = parts.peek(50, 2);
  const bool programs = phnum <= kMaxProgramHeaders && phentsize >= kProgramHeaderBytes;
  const bool sections = shoff != 0 && shnum <= kMaxSections && shentsize >= kSectionHeaderBytes;
  if (programs) parts.want(phoff, std::size_t{phnum} * phentsize);
  if (sections) parts.want(shoff, std::size_t{shnum} * shentsize);

  for (std::uint32_t i = 0; programs && i < phnum; ++i) {
    const std::size_t at = phoff + std::size_t{i} * phentsize;
    if (parts.peek(at, 4) == kPtLoad) parts.want(parts.peek(at + 4, 4), parts.peek(at + 16, 4));
  }
  auto section_bytes = [&](std::size_t index) {
    const std::size_t sh = shoff + index * shentsize;
    parts.want(parts.peek(sh + 16, 4), parts.peek(sh + 20, 4));
  };
  for (std::uint32_t i = 0; sections && i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    const std::uint32_t type = parts.peek(sh + 4, 4), flags = parts.peek(sh + 8, 4);
    if (type == kShtNobits) continue;
    if (i == shstrndx || contents_kept(type, flags, contents)) section_bytes(i);
    if (type == kShtSymtab && parts.peek(sh + 24, 4) < shnum) section_bytes(parts.peek(sh + 24, 4));
  }
}

bool matches(const ElfSymbol& s, std::string_view name) {
  return s.name == name || s.demangled == name || s.base_name == name ||
         (s.demangled != s.name && strip_parameters(s.demangled) == name);
}

}  // namespace

std::string loadable_memory_text() {
  return "flash (" + hex32(chip::kFlash.base) + ", " + std::to_string(chip::kFlash.size / 1024) + " KiB) and SRAM (" +
         hex32(chip::kSram.base) + ", " + std::to_string(chip::kSram.size / 1024) + " KiB)";
}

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

ElfImage ElfImage::load(const std::string& path, ElfKind kind, SectionContents contents) {
  const char* noun = kind == ElfKind::Executable ? "firmware image" : "module object";
  try {
    const RegularFile file(path, kMaxFileBytes, noun);
    FileParts parts(file);
    return parse_parts(parts, path, kind, contents);
  } catch (const InputFileError& e) {
    throw ElfError(e.what());
  }
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& what, ElfKind kind,
                         SectionContents contents) {
  FileParts parts(file.data(), file.size());
  return parse_parts(parts, what, kind, contents);
}

ElfImage ElfImage::parse_parts(FileParts& parts, const std::string& what, ElfKind kind, SectionContents contents) {
  read_image_parts(parts, contents);
  const std::string name = escaped(what);
  const Reader r(parts, name, kind);
  const std::uint8_t* file = parts.data();
  if (!parts.has(0, 4) || std::memcmp(file, "\x7f" "ELF", 4) != 0) refuse_non_elf(r, parts, what, kind);
  if (!parts.has(0, kElfHeaderBytes)) r.fail("truncated ELF header");
  // e_type and e_machine sit at the same place in every ELF class, so a file
  // for another processor can be named before its class is looked at.
  const bool big_endian = file[5] == 2;
  auto half = [&](std::size_t at) {
    return static_cast<std::uint16_t>(big_endian ? file[at] << 8 | file[at + 1] : file[at] | file[at + 1] << 8);
  };
  const std::string machine = machine_name(half(18));
  if (half(18) != kEmArm && !machine.empty())
    r.fail(machine + " " + file_type_name(half(16)) + ", not an ARM one");
  if (file[4] != 1) r.fail("not a 32-bit ELF file");
  if (file[5] != 1) r.fail("not little-endian");
  if (r.u16(18) != kEmArm) r.fail("built for machine " + std::to_string(r.u16(18)) + ", not ARM (40)");
  check_type(r, r.u16(16), kind);

  ElfImage image;
  image.type_ = r.u16(16);
  image.machine_ = r.u16(18);
  image.entry_ = r.u32(24);
  if (kind == ElfKind::Executable) {
    image.segments_ = read_segments(r);
    check_vector_table(r, image.segments_);
  }
  std::vector<std::uint32_t> links;
  image.sections_ = read_sections(r, links, contents);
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
  // then a strong name over a weak alias (a shared default handler is named
  // by itself, not by the first interrupt that aliases it), then a global
  // name, then the first. Labels without a size (assembly) hold the
  // addresses up to the next symbol.
  const ElfSymbol* best = nullptr;
  auto rank = [](const ElfSymbol& s) {
    return (s.function() ? 4 : 0) + (s.binding != kStbWeak ? 2 : 0) + (s.global() ? 1 : 0);
  };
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
  // The image's own bytes: a name may hold a newline or an escape sequence,
  // and it goes into messages and trace lines.
  const std::string name = printable(strip_parameters(s->demangled));
  const std::uint32_t start = s->function() ? (s->value & ~1u) : s->value;
  if (address == start) return name;
  char offset[16];
  std::snprintf(offset, sizeof offset, "+0x%x", address - start);
  return name + offset;
}

}  // namespace sonvel::sim
