#include "sysctl.hpp"

#include "registers/sysctl.hpp"

using namespace sonvel::reg;

namespace {

// A poll costs at least 4 cycles (load, test, branch, count). The crystal wait
// runs on PIOSC at 16 MHz, so its bound is 65 ms or more; the lock wait runs on
// the bypassed, divided crystal (4 MHz for SYSDIV 4), so its bound is four
// times longer. Both are far beyond the start-up time of a crystal and the lock
// time of the PLL, short enough that a board without a crystal still starts
// promptly on PIOSC.
constexpr std::uint32_t kMoscStartPolls = 0x40000;
constexpr std::uint32_t kPllLockPolls = 0x40000;

constexpr std::uint32_t kPioscHz = 16'000'000;
constexpr std::uint32_t kLfioscHz = 30'000;      // nominal; the oscillator varies widely
constexpr std::uint32_t kHibernateHz = 32'768;
constexpr std::uint32_t kPllHz = 400'000'000;

// Crystal frequencies by RCC.XTAL code (0x06 to 0x1A); the other codes are reserved.
constexpr std::uint32_t kFirstXtalCode = 0x06;
constexpr std::uint32_t kXtalHz[] = {
    4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,
    7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000, 12'288'000, 13'560'000,
    14'318'180, 16'000'000, 16'384'000, 18'000'000, 20'000'000, 24'000'000, 25'000'000,
};
constexpr std::uint32_t kXtalCodeCount = sizeof(kXtalHz) / sizeof(kXtalHz[0]);

bool wait_for_status(std::uint32_t status_bit, std::uint32_t polls) {
  for (; polls != 0; --polls) {
    if ((sysctl().RIS & status_bit) != 0) return true;
  }
  return false;
}

std::uint32_t crystal_hz(std::uint32_t rcc) {
  const std::uint32_t code = (rcc & kRccXtal) >> kRccXtalShift;
  if (code < kFirstXtalCode || code - kFirstXtalCode >= kXtalCodeCount) return 0;
  return kXtalHz[code - kFirstXtalCode];
}

std::uint32_t oscillator_hz(std::uint32_t source, std::uint32_t rcc) {
  switch (source) {
    case kOscMain: return crystal_hz(rcc);
    case kOscPiosc: return kPioscHz;
    case kOscPioscDiv4: return kPioscHz / 4;
    case kOscLfiosc: return kLfioscHz;
    case kOsc32768: return kHibernateHz;
    default: return 0;
  }
}

// Word and bit of a peripheral id inside one register family.
volatile std::uint32_t& family_word(std::uint32_t family, std::uint32_t peripheral) {
  const std::uint32_t offset = ((peripheral >> 8) & 0xFF) % kFamilySpan;
  return sysctl_family_word(family, offset & ~3u);
}
std::uint32_t family_bit(std::uint32_t peripheral) { return 1u << (peripheral & 31); }

// Leaves the processor on PIOSC with no PLL and no divider, the main
// oscillator off: the clock a board without a working crystal can run on.
void fall_back_to_piosc(std::uint32_t rcc) {
  rcc &= ~(kRccOscsrc | kRccUsesysdiv);
  rcc |= (kOscPiosc << kRccOscsrcShift) | kRccBypass | kRccMoscdis;
  sysctl().RCC = rcc;
}

}  // namespace

void SysCtlClockSet(std::uint32_t config) {
  SysCtlRegs& sc = sysctl();

  // Run from the raw oscillator, undivided, while the PLL and divider change,
  // and let RCC (not RCC2) govern the clock from now on.
  std::uint32_t rcc = sc.RCC;
  rcc |= kRccBypass;
  rcc &= ~kRccUsesysdiv;
  sc.RCC = rcc;
  const std::uint32_t rcc2 = sc.RCC2;
  if ((rcc2 & kRcc2Usercc2) != 0) sc.RCC2 = (rcc2 | kRcc2Bypass2) & ~kRcc2Usercc2;

  // The power-up report stays set while the crystal runs, so an oscillator
  // that was already on passes at once; one that never started fails here too.
  const bool wants_main_osc = ((config & kRccOscsrc) >> kRccOscsrcShift) == kOscMain;
  if (wants_main_osc) {
    if ((rcc & kRccMoscdis) != 0) {
      sc.MISC = kSysCtlMoscPowerUp;  // forget a report from before it was turned off
      rcc &= ~kRccMoscdis;
      sc.RCC = rcc;
    }
    if (!wait_for_status(kSysCtlMoscPowerUp, kMoscStartPolls)) {
      fall_back_to_piosc(rcc);
      return;
    }
  }

  // A PLL that starts from power-down or gets a new reference (source or
  // crystal value) restarts its lock; only then is an earlier lock report stale.
  const std::uint32_t reference = kRccXtal | kRccOscsrc;
  const bool pll_restarts = (config & kRccPwrdn) == 0 &&
                            ((rcc & kRccPwrdn) != 0 || (rcc & reference) != (config & reference));
  if (pll_restarts) sc.MISC = kSysCtlPllLock;

  rcc = (rcc & ~(kRccXtal | kRccOscsrc)) | (config & (kRccXtal | kRccOscsrc));
  sc.RCC = rcc;
  rcc = (rcc & ~kRccPwrdn) | (config & kRccPwrdn);
  sc.RCC = rcc;
  rcc = (rcc & ~(kRccSysdiv | kRccUsesysdiv)) | (config & (kRccSysdiv | kRccUsesysdiv));
  sc.RCC = rcc;

  // Without a lock the PLL stays bypassed: the divided oscillator still runs.
  const bool wants_pll = (config & kRccBypass) == 0;
  if (wants_pll && wait_for_status(kSysCtlPllLock, kPllLockPolls)) {
    rcc &= ~kRccBypass;
    sc.RCC = rcc;
  }

  if (!wants_main_osc && (config & kRccMoscdis) != 0) {
    rcc |= kRccMoscdis;
    sc.RCC = rcc;
  }
}

// With RCC2 in charge and DIV400 set, SYSDIV2LSB becomes the low bit of a
// 7-bit SYSDIV2 (the datasheet's RCC2 field description, which does not depend
// on BYPASS2): the divisor is SYSDIV2:SYSDIV2LSB + 1 whether the PLL or the
// bypassed oscillator feeds it. Without DIV400 it is SYSDIV2 + 1 (6 bits), or
// RCC's 4-bit SYSDIV + 1.
std::uint32_t SysCtlClockGet() {
  const std::uint32_t rcc = sysctl().RCC;
  const std::uint32_t rcc2 = sysctl().RCC2;
  const bool use_rcc2 = (rcc2 & kRcc2Usercc2) != 0;
  const bool div400 = use_rcc2 && (rcc2 & kRcc2Div400) != 0;

  const std::uint32_t source = use_rcc2 ? (rcc2 & kRcc2Oscsrc2) >> kRcc2Oscsrc2Shift
                                        : (rcc & kRccOscsrc) >> kRccOscsrcShift;
  const bool bypass = use_rcc2 ? (rcc2 & kRcc2Bypass2) != 0 : (rcc & kRccBypass) != 0;
  const bool powered_down = use_rcc2 ? (rcc2 & kRcc2Pwrdn2) != 0 : (rcc & kRccPwrdn) != 0;
  std::uint32_t sysdiv = use_rcc2 ? (rcc2 & kRcc2Sysdiv2) >> kRcc2Sysdiv2Shift
                                  : (rcc & kRccSysdiv) >> kRccSysdivShift;
  if (div400) sysdiv = (sysdiv << 1) | ((rcc2 & kRcc2Sysdiv2lsb) != 0 ? 1u : 0u);

  if (bypass) {
    const std::uint32_t hz = oscillator_hz(source, rcc);
    return (rcc & kRccUsesysdiv) != 0 ? hz / (sysdiv + 1) : hz;
  }

  // The PLL takes the crystal or PIOSC and makes 400 MHz; the system divider
  // is always applied to it, after a fixed halving unless DIV400 asks for the
  // full 400 MHz.
  const bool pll_input_ok = source == kOscPiosc || (source == kOscMain && crystal_hz(rcc) != 0);
  if (powered_down || !pll_input_ok) return 0;
  return div400 ? kPllHz / (sysdiv + 1) : kPllHz / 2 / (sysdiv + 1);
}

void SysCtlPeripheralEnable(std::uint32_t peripheral) {
  family_word(kClockGateFamily, peripheral) |= family_bit(peripheral);
  while (!SysCtlPeripheralReady(peripheral)) {
  }
}

bool SysCtlPeripheralPresent(std::uint32_t peripheral) {
  return (family_word(kPresentFamily, peripheral) & family_bit(peripheral)) != 0;
}

bool SysCtlPeripheralReady(std::uint32_t peripheral) {
  return (family_word(kReadyFamily, peripheral) & family_bit(peripheral)) != 0;
}

// The loop block is SUBS + BNE, one cycle each plus one to refill the pipeline
// on the taken branch: 3 cycles per count. Naked, so no prologue adds to it;
// aligned so that the loop never straddles a flash prefetch line.
__attribute__((naked, noinline, aligned(16))) void SysCtlDelay(std::uint32_t /*count*/) {
  __asm volatile(
      "1:  subs r0, #1\n"
      "    bne 1b\n"
      "    bx lr\n");
}
