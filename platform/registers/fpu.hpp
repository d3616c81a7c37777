#pragma once
// Cortex-M4F floating-point context registers (from 0xE000EF34), with the names
// of the TM4C123GH6PM datasheet; the Arm architecture names are in brackets.
#include <cstddef>
#include <cstdint>

namespace sonvel::reg {

struct FpuRegs {
  volatile std::uint32_t FPCC;   // 0xF34 RW: floating-point context control [FPCCR]
  volatile std::uint32_t FPCA;   // 0xF38 RW: floating-point context address [FPCAR]
  volatile std::uint32_t FPDSC;  // 0xF3C RW: floating-point default status control [FPDSCR]
};

static_assert(offsetof(FpuRegs, FPCC) == 0xF34 - 0xF34);
static_assert(offsetof(FpuRegs, FPCA) == 0xF38 - 0xF34);
static_assert(offsetof(FpuRegs, FPDSC) == 0xF3C - 0xF34);

inline constexpr std::uint32_t kFpuBase = 0xE000EF34;

// FPCC
inline constexpr std::uint32_t kFpccLspen = 1u << 30;  // lazy state preservation
inline constexpr std::uint32_t kFpccAspen = 1u << 31;  // automatic state preservation on exception entry

inline FpuRegs& fpu() { return *reinterpret_cast<FpuRegs*>(kFpuBase); }

}  // namespace sonvel::reg
