#pragma once
// The processor's System Control Space at 0xE000E000: the NVIC registers
// (ISER, ICER, ISPR, ICPR, IABR, IPR, STIR), the system control block (CPUID,
// ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR, CFSR, HFSR, MMFAR, BFAR), the
// coprocessor access register CPACR and the FPU's FPCCR, FPCAR and FPDSCR.
// SysTick and the debug registers DHCSR-DEMCR are models of their own
// (systick.hpp, core_debug.hpp); the MPU and the feature registers (ID_PFR,
// ID_ISAR, ...) exist but are not modelled; the identification registers
// read the Cortex-M4's. CFSR takes byte and halfword writes to its
// MemManage, BusFault and UsageFault parts, write 1 to clear.
#include <cstdint>
#include <functional>
#include <string>

#include "sonvel/sim/nvic.hpp"
#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

// Bits of the System Control Block registers (ARMv7-M Architecture Reference Manual, B3.2).
namespace scs {
// CFSR bits.
inline constexpr std::uint32_t kIaccviol = 1u << 0, kDaccviol = 1u << 1, kMmarvalid = 1u << 7;
inline constexpr std::uint32_t kIbuserr = 1u << 8, kPreciserr = 1u << 9, kImpreciserr = 1u << 10,
                               kBfarvalid = 1u << 15;
inline constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kInvpc = 1u << 18,
                               kNocp = 1u << 19;
// HFSR bits.
inline constexpr std::uint32_t kVecttbl = 1u << 1, kForced = 1u << 30;
// FPCCR bits.
inline constexpr std::uint32_t kLspact = 1u << 0, kAspen = 1u << 31, kLspen = 1u << 30;
inline constexpr std::uint32_t kCpuidCortexM4r0p1 = 0x410FC241;
}  // namespace scs

class SystemControlSpace : public RegisterModel {
 public:
  // `current_exception` gives IPSR (for ICSR.VECTACTIVE).
  SystemControlSpace(Nvic& nvic, std::function<unsigned()> current_exception);

  std::uint32_t vtor() const;
  std::uint32_t cpacr() const;
  // CP10 and CP11 both allow access (privileged or full): FP instructions run.
  bool fpu_enabled() const { return ((cpacr() >> 20) & 0x3) != 0 && ((cpacr() >> 22) & 0x3) != 0; }
  std::uint32_t fpccr() const;
  void set_fpcar(std::uint32_t address);
  // FPCCR.LSPACT: an extended frame's FP state is still to be saved lazily.
  bool lazy_state_pending() const { return (fpccr() & scs::kLspact) != 0; }
  void set_lazy_state_pending(bool pending);
  bool stack_align_8() const;

  // Fault status, set by the processor when it takes a fault.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t fault_address = 0);
  std::uint32_t cfsr() const;
  std::uint32_t hfsr() const;

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;
  bool write_size_allowed(const Hit& hit, unsigned size) const override;
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;

  Nvic& nvic_;
  std::function<unsigned()> current_exception_;
};

}  // namespace sonvel::sim
