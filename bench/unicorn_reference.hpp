#pragma once
// The reference the simulator's speed is measured against: Unicorn alone,
// with one empty block hook, running a function of an image. Peripheral
// registers answer from a trivial callback (see the .cpp), so a polling loop
// costs Unicorn its MMIO round trip and nothing more.
#include <cstdint>
#include <memory>
#include <string>

#include "sonvel/sim/elf.hpp"

namespace sonvel::bench {

class UnicornReference {
 public:
  explicit UnicornReference(const sim::ElfImage& image);
  ~UnicornReference();
  UnicornReference(const UnicornReference&) = delete;
  UnicornReference& operator=(const UnicornReference&) = delete;

  // Runs `function` with r0 = arg until it returns; the number of MMIO reads it made.
  std::uint64_t call(std::uint32_t function, std::uint32_t arg);

  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace sonvel::bench
