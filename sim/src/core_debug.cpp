#include "sonvel/sim/core_debug.hpp"

namespace sonvel::sim {
namespace {

using namespace core_debug;

// The debug control bits of DHCSR that a keyed write stores (C_DEBUGEN is not
// among them: the processor cannot set it).
constexpr std::uint32_t kDhcsrControl = kCHalt | kCStep | kCMaskints | kCSnapstall;
// DEMCR: VC_CORERESET, VC_MMERR..VC_HARDERR, MON_EN, MON_PEND, MON_STEP, MON_REQ, TRCENA.
constexpr std::uint32_t kDemcrWritable = 0x010F07F1;

constexpr RegisterDecl kRegisters[] = {
    {DHCSR, "DHCSR", kSResetSt, RegAccess::RW, 0, kSResetSt},
    {DCRSR, "DCRSR", 0, RegAccess::WO},
    {DCRDR, "DCRDR", 0, RegAccess::RW},
    {DEMCR, "DEMCR", 0, RegAccess::RW, kDemcrWritable},
};

constexpr unsigned kDhcsr = slot_of(kRegisters, "DHCSR");
constexpr unsigned kDemcr = slot_of(kRegisters, "DEMCR");

}  // namespace

CoreDebug::CoreDebug() : RegisterModel(chip::kCoreDebug, kRegisters) {}

bool CoreDebug::trace_enabled() const { return (stored(kDemcr) & kTrcena) != 0; }

void CoreDebug::debugger_enable_trace() {
  stored(kDemcr) |= kTrcena;
  trace_enable_changed();
}

void CoreDebug::reset() {
  const bool was = trace_enabled();
  RegisterModel::reset();
  if (was) trace_enable_changed();
}

void CoreDebug::trace_enable_changed() {
  for (auto& l : listeners_) l();
}

std::uint32_t CoreDebug::value_of(const Hit& hit) const {
  if (hit.slot == kDhcsr) return stored(kDhcsr) | kSRetireSt | kSRegrdy;
  return stored(hit.slot);
}

void CoreDebug::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  if (hit.slot == kDhcsr) {
    // Only a whole word with the key in its upper halfword writes DHCSR.
    if ((w.mask & 0xFFFF0000u) == 0xFFFF0000u && (w.value & 0xFFFF0000u) == kDbgKey)
      stored(kDhcsr) = (before & ~kDhcsrControl) | (w.value & kDhcsrControl);
    return;
  }
  if (hit.slot == kDemcr && ((before ^ stored(kDemcr)) & kTrcena) != 0) trace_enable_changed();
}

}  // namespace sonvel::sim
