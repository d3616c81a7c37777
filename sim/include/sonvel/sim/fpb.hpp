#pragma once
// The Flash Patch and Breakpoint unit (0xE0002000, ARMv7-M C1.11; Cortex-M4
// TRM: six instruction comparators, two literal comparators, remapping to
// SRAM supported). Its registers read and write as on the chip: FP_CTRL
// changes ENABLE only on a write with KEY (bit 1) set; FP_REMAP shows
// RMPSPT and keeps its REMAP address within SRAM (0x20000000-0x3FFFFFE0).
// The comparators neither break nor remap: a debugger's breakpoints are
// the debug server's own.
#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

namespace fpb {
inline constexpr std::uint32_t FP_CTRL = 0x000, FP_REMAP = 0x004, FP_COMP0 = 0x008;
inline constexpr std::uint32_t kEnable = 1u << 0, kKey = 1u << 1;
inline constexpr std::uint32_t kRmpspt = 1u << 29;
}  // namespace fpb

class Fpb : public RegisterModel {
 public:
  Fpb();

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;
};

}  // namespace sonvel::sim
