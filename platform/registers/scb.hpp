#pragma once
// Cortex-M4 system control block registers (from 0xE000ED00), with the names
// of the TM4C123GH6PM datasheet; the Arm architecture names are in brackets.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct ScbRegs {
  volatile std::uint32_t CPUID;       // 0xD00 RO: CPU ID base
  volatile std::uint32_t INTCTRL;     // 0xD04 RW: interrupt control and state [ICSR]
  volatile std::uint32_t VTABLE;      // 0xD08 RW: vector table offset [VTOR]
  volatile std::uint32_t APINT;       // 0xD0C RW: application interrupt and reset control [AIRCR]
  volatile std::uint32_t SYSCTRL;     // 0xD10 RW: system control [SCR]
  volatile std::uint32_t CFGCTRL;     // 0xD14 RW: configuration and control [CCR]
  volatile std::uint32_t SYSPRI1;     // 0xD18 RW: system handler priority 1 [SHPR1]
  volatile std::uint32_t SYSPRI2;     // 0xD1C RW: system handler priority 2 [SHPR2]
  volatile std::uint32_t SYSPRI3;     // 0xD20 RW: system handler priority 3 [SHPR3]
  volatile std::uint32_t SYSHNDCTRL;  // 0xD24 RW: system handler control and state [SHCSR]
  volatile std::uint32_t FAULTSTAT;   // 0xD28 RW1C: configurable fault status [CFSR]
  volatile std::uint32_t HFAULTSTAT;  // 0xD2C RW1C: hard fault status [HFSR]
  std::uint32_t unused_0xD30;
  volatile std::uint32_t MMADDR;      // 0xD34 RW: memory management fault address [MMFAR]
  volatile std::uint32_t FAULTADDR;   // 0xD38 RW: bus fault address [BFAR]
  std::uint32_t unused_0xD3C[19];
  volatile std::uint32_t CPAC;        // 0xD88 RW: coprocessor access control [CPACR]
};

static_assert(offsetof(ScbRegs, CPUID) == 0xD00 - 0xD00);
static_assert(offsetof(ScbRegs, INTCTRL) == 0xD04 - 0xD00);
static_assert(offsetof(ScbRegs, VTABLE) == 0xD08 - 0xD00);
static_assert(offsetof(ScbRegs, APINT) == 0xD0C - 0xD00);
static_assert(offsetof(ScbRegs, SYSHNDCTRL) == 0xD24 - 0xD00);
static_assert(offsetof(ScbRegs, FAULTSTAT) == 0xD28 - 0xD00);
static_assert(offsetof(ScbRegs, HFAULTSTAT) == 0xD2C - 0xD00);
static_assert(offsetof(ScbRegs, MMADDR) == 0xD34 - 0xD00);
static_assert(offsetof(ScbRegs, FAULTADDR) == 0xD38 - 0xD00);
static_assert(offsetof(ScbRegs, CPAC) == 0xD88 - 0xD00);

inline constexpr std::uint32_t kScbBase = 0xE000ED00;
inline constexpr std::uint32_t kCpacAddress = kScbBase + offsetof(ScbRegs, CPAC);  // 0xE000ED88
static_assert(kCpacAddress == 0xE000ED88);

// SYSHNDCTRL: separate enables of the configurable faults.
inline constexpr std::uint32_t kSyshndctrlMem = 1u << 16;
inline constexpr std::uint32_t kSyshndctrlBus = 1u << 17;
inline constexpr std::uint32_t kSyshndctrlUsage = 1u << 18;
// CPAC: CP10 and CP11 (the FPU), two bits each, 0b11 = full access.
inline constexpr std::uint32_t kCpacFpuFullAccess = 0xFu << 20;

inline ScbRegs& scb() { return *reinterpret_cast<ScbRegs*>(kScbBase); }

}  // namespace sonvel::reg
