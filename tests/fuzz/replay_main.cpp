// Runs a fuzz target without libFuzzer (the host build, `make test`): every
// file of the given folders (seed corpus, regression cases), then a fixed
// number of mutations of them from a fixed seed, so that a run is repeatable.
//   fuzz_X_replay [--mutations N] [--seed S] FOLDER...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One of a few mutations of the kind a fuzzer makes: bytes flipped or set to
// boundary values, a 32-bit word set to an edge, a slice cut, copied or cut off.
void mutate(std::vector<std::uint8_t>& bytes, std::mt19937& random) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  static constexpr std::uint32_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                             0xFFFFFFF0, 0x20000000, 0x20008000, 0x00040000, 0xE0001001};
  const unsigned rounds = 1 + static_cast<unsigned>(pick(4));
  for (unsigned r = 0; r < rounds; ++r) {
    switch (pick(6)) {
      case 0:
        if (!bytes.empty()) bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<std::uint8_t>(kEdges[pick(std::size(kEdges))]);
        break;
      case 2:
        if (bytes.size() >= 4) {
          const std::size_t at = pick(bytes.size() - 3);
          const std::uint32_t v = kEdges[pick(std::size(kEdges))];
          for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        break;
      case 3:
        bytes.resize(pick(bytes.size() + 1));
        break;
      case 4: {
        if (bytes.empty()) break;
        const std::size_t from = pick(bytes.size()), count = std::min<std::size_t>(pick(64) + 1, bytes.size() - from);
        const std::vector<std::uint8_t> slice(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size() + 1)), slice.begin(), slice.end());
        break;
      }
      default:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size() + 1)),
                     static_cast<std::uint8_t>(pick(256)));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long mutations = 0, seed = 1;
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::vector<std::filesystem::path> files;
      std::error_code missing;
      if (!std::filesystem::is_directory(argv[i], missing)) continue;  // no regressions yet
      for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) inputs.push_back(read_file(f));
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs (give the corpus folders)\n");
    return 2;
  }
  for (const auto& input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  for (unsigned long m = 0; m < mutations; ++m) {
    std::vector<std::uint8_t> bytes = inputs[m % inputs.size()];
    mutate(bytes, random);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replay: %zu inputs and %lu mutations, no property broken\n", inputs.size(), mutations);
  return 0;
}
