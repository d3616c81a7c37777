#pragma once
// Sub-word accesses to 32-bit registers. The bus passes byte and halfword
// accesses through with their own offset; a model works on the aligned word
// and on the byte lanes the access covers, as the APB bridge presents them.
#include <cstdint>

namespace sonvel::sim::lanes {

struct WordWrite {
  std::uint32_t offset;  // aligned to the word
  std::uint32_t value;   // the written bytes in their lanes, zeros elsewhere
  std::uint32_t mask;    // the lanes the access covers
};

inline std::uint32_t lane_mask(unsigned size) {
  return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
}

inline WordWrite word_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t mask = lane_mask(size) << shift;
  return WordWrite{offset & ~3u, (value << shift) & mask, mask};
}

// The part of `word` that a read of `size` bytes at `offset` returns, in the low bits.
inline std::uint32_t word_read(std::uint32_t offset, unsigned size, std::uint32_t word) {
  return (word >> ((offset & 3u) * 8u)) & lane_mask(size);
}

// A plain read/write register after the write: the covered lanes replaced.
inline std::uint32_t merged(std::uint32_t old, const WordWrite& w) {
  return (old & ~w.mask) | w.value;
}

}  // namespace sonvel::sim::lanes
