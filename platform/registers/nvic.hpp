#pragma once
// Cortex-M4 system timer and NVIC registers, at the start of the core's private
// peripheral block (0xE000E000), with the names of the TM4C123GH6PM datasheet.
// Interrupt numbers here are vector positions: peripheral interrupt n of the
// NVIC is vector 16 + n.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct NvicRegs {
  std::uint32_t unused_0x000[4];
  volatile std::uint32_t STCTRL;     // 0x010 RW: SysTick control and status
  volatile std::uint32_t STRELOAD;   // 0x014 RW: SysTick reload value
  volatile std::uint32_t STCURRENT;  // 0x018 RWC: SysTick current value
  std::uint32_t unused_0x01C[57];
  volatile std::uint32_t EN[5];      // 0x100-0x110 RW1S: interrupt set enable, EN0 to EN4
  std::uint32_t unused_0x114[27];
  volatile std::uint32_t DIS[5];     // 0x180-0x190 RW1C: interrupt clear enable, DIS0 to DIS4
  std::uint32_t unused_0x194[27];
  volatile std::uint32_t PEND[5];    // 0x200-0x210 RW1S: interrupt set pending
  std::uint32_t unused_0x214[27];
  volatile std::uint32_t UNPEND[5];  // 0x280-0x290 RW1C: interrupt clear pending
  std::uint32_t unused_0x294[27];
  volatile std::uint32_t ACTIVE[5];  // 0x300-0x310 RO: interrupt active bit
  std::uint32_t unused_0x314[59];
  volatile std::uint32_t PRI[35];    // 0x400-0x488 RW: interrupt priority, PRI0 to PRI34
};

static_assert(offsetof(NvicRegs, STCTRL) == 0x010);
static_assert(offsetof(NvicRegs, STRELOAD) == 0x014);
static_assert(offsetof(NvicRegs, STCURRENT) == 0x018);
static_assert(offsetof(NvicRegs, EN) == 0x100);
static_assert(offsetof(NvicRegs, DIS) == 0x180);
static_assert(offsetof(NvicRegs, PEND) == 0x200);
static_assert(offsetof(NvicRegs, UNPEND) == 0x280);
static_assert(offsetof(NvicRegs, ACTIVE) == 0x300);
static_assert(offsetof(NvicRegs, PRI) == 0x400);

inline constexpr std::uint32_t kNvicBase = 0xE000E000;

// STCTRL
inline constexpr std::uint32_t kStctrlInten = 1u << 1;

inline NvicRegs& nvic() { return *reinterpret_cast<NvicRegs*>(kNvicBase); }

}  // namespace sonvel::reg
