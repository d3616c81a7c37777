#pragma once
// The core's debug registers in the System Control Space (0xE000EDF0,
// ARMv7-M C1.6): DHCSR, DCRSR, DCRDR and DEMCR.
//
// DHCSR takes a write only with the debug key 0xA05F in its upper halfword;
// the processor cannot set C_DEBUGEN (only a debugger through the debug port
// can), so halting debug stays off for the firmware and C_HALT, C_STEP and
// C_MASKINTS, which are stored, do nothing. Its status half shows the core
// running: S_RETIRE_ST set (instructions retire between two reads),
// S_RESET_ST set until the first read after a reset, S_REGRDY set (a
// DCRSR transfer is never pending), S_HALT, S_SLEEP and S_LOCKUP clear (the
// processor cannot read DHCSR while halted, asleep or locked up). DCRSR's
// transfers need Debug state, which the firmware never sees: DCRSR is
// taken and DCRDR is a plain data register. DEMCR's TRCENA enables the DWT
// and the ITM; its vector-catch and monitor bits are stored.
#include <cstdint>
#include <functional>
#include <vector>

#include "sonvel/sim/registers.hpp"

namespace sonvel::sim {

namespace core_debug {
inline constexpr std::uint32_t DHCSR = 0x0, DCRSR = 0x4, DCRDR = 0x8, DEMCR = 0xC;
inline constexpr std::uint32_t kDbgKey = 0xA05F0000;
inline constexpr std::uint32_t kCDebugen = 1u << 0, kCHalt = 1u << 1, kCStep = 1u << 2, kCMaskints = 1u << 3,
                               kCSnapstall = 1u << 5;
inline constexpr std::uint32_t kSRegrdy = 1u << 16, kSHalt = 1u << 17, kSSleep = 1u << 18, kSLockup = 1u << 19,
                               kSRetireSt = 1u << 24, kSResetSt = 1u << 25;
inline constexpr std::uint32_t kTrcena = 1u << 24;
}  // namespace core_debug

class CoreDebug : public RegisterModel {
 public:
  CoreDebug();

  bool trace_enabled() const;  // DEMCR.TRCENA
  // What a debugger sets through the debug port, where the processor's
  // writes cannot: DEMCR.TRCENA on (a probe that takes trace output).
  void debugger_enable_trace();
  // Called after every change of DEMCR.TRCENA.
  void on_trace_enable_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  void reset() override;

 private:
  std::uint32_t value_of(const Hit& hit) const override;
  void after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) override;
  void trace_enable_changed();

  std::vector<std::function<void()>> listeners_;
};

}  // namespace sonvel::sim
