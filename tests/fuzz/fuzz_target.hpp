#pragma once
// The entry point every fuzz target defines, as libFuzzer calls it. The same
// source builds two ways: with clang's libFuzzer (the fuzz preset, `make fuzz`)
// and, in the host build, with replay_main.cpp, which feeds it the seed corpus,
// the regression cases and a fixed number of seeded mutations (`make test`).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace sonvel::fuzz {

// A property the code under test broke: reported and aborted, so that
// libFuzzer keeps the input as a crash and the replay run fails.
[[noreturn]] inline void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A message the simulator shows must be one line a terminal cannot garble.
inline void expect_one_printable_line(const char* what, std::string_view message) {
  for (const char c : message)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) broken(what, message);
}

}  // namespace sonvel::fuzz
