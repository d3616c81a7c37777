#pragma once
// The Cortex-M4F core registers, as the simulator, the test harness and the
// debug server name them. Every read and write of processor state goes through
// Cpu::reg() / Cpu::set_reg() with one of these.
#include <cstdint>
#include <string_view>

namespace sonvel::sim {

enum class CoreReg : std::uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  SP, LR, PC,
  XPSR,  // writes change only the APSR flags (N Z C V Q GE): the exception
         // number and the execution state belong to the exception model
  MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
  S0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12, S13, S14, S15,
  S16, S17, S18, S19, S20, S21, S22, S23, S24, S25, S26, S27, S28, S29, S30, S31,
  FPSCR,
};

inline constexpr unsigned kCoreRegCount = static_cast<unsigned>(CoreReg::FPSCR) + 1;

// Rn for n = 0..15 (13 SP, 14 LR, 15 PC) and Sn for n = 0..31.
constexpr CoreReg general_reg(unsigned n) { return static_cast<CoreReg>(static_cast<unsigned>(CoreReg::R0) + n); }
constexpr CoreReg single_reg(unsigned n) { return static_cast<CoreReg>(static_cast<unsigned>(CoreReg::S0) + n); }

// Lower-case name as a debugger shows it: "r0", "sp", "xpsr", "s31", "fpscr".
std::string_view core_reg_name(CoreReg r);

}  // namespace sonvel::sim
