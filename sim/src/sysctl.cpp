#include "sonvel/sim/sysctl.hpp"

#include <utility>

#include <deque>
#include <string>
#include <vector>


namespace sonvel::sim {
namespace {

// DID0: version 1 in [30:28], [27:24] reading 0x8 as the register's reset
// value shows, class 0x05 (TM4C123x), major revision 1 and minor 2: die B2,
// part revision 7, the revision LaunchPads carry (TM4C123GH6PMI7).
constexpr std::uint32_t kDid0Value = 0x18050102;
// DID1: version 1, TM4C123 family, part number 0xA1 (TM4C123GH6PM), 64 pins,
// industrial temperature range, LQFP, RoHS, fully qualified.
constexpr std::uint32_t kDid1Value = 0x10A1606E;

// RCC bits whose function is not modelled: the sleep-mode clock gating
// (ACG) and the PWM clock divider (USEPWMDIV; the board has no PWM module).
constexpr UnmodelledBit kRccUnmodelled[] = {{20, "USEPWMDIV"}, {27, "ACG"}};

// The system control registers at fixed offsets (TM4C123GH6PM datasheet,
// system control register map); the per-peripheral families follow them in
// the table, made from chip::kGateFamilies.
constexpr RegisterDecl kFixed[] = {
    {0x000, "DID0", kDid0Value, RegAccess::RO},   {0x004, "DID1", kDid1Value, RegAccess::RO},
    {0x008, "DC0", 0, RegAccess::Unmodelled},    {0x010, "DC1", 0, RegAccess::Unmodelled},
    {0x014, "DC2", 0, RegAccess::Unmodelled},    {0x018, "DC3", 0, RegAccess::Unmodelled},
    {0x01C, "DC4", 0, RegAccess::Unmodelled},    {0x020, "DC5", 0, RegAccess::Unmodelled},
    {0x024, "DC6", 0, RegAccess::Unmodelled},    {0x028, "DC7", 0, RegAccess::Unmodelled},
    {0x02C, "DC8", 0, RegAccess::Unmodelled},    {0x030, "PBORCTL", 0, RegAccess::Unmodelled},
    {0x040, "SRCR0", 0, RegAccess::Unmodelled},  {0x044, "SRCR1", 0, RegAccess::Unmodelled},
    {0x048, "SRCR2", 0, RegAccess::Unmodelled},  {0x050, "RIS", 0, RegAccess::RO},
    {0x054, "IMC", 0, RegAccess::RW, 0x000005CA},  // BORIM, MOFIM, PLLLIM, USBPLLLIM, MOSCPUPIM, VDDAIM
    {0x058, "MISC", 0, RegAccess::RW, 0},        // write 1 to clear RIS bits
    {0x05C, "RESC", 0, RegAccess::Unmodelled},
    {.offset = 0x060, .name = "RCC", .reset = 0x078E3AD1, .unmodelled = kRccUnmodelled},  // reserved bits kept as written
    {0x06C, "GPIOHBCTL", 0x00007E00, RegAccess::RW, 0x3F},
    {0x070, "RCC2", 0x07C06810, RegAccess::RW},
    {0x07C, "MOSCCTL", 0, RegAccess::RW, 0x7},
    {0x100, "RCGC0", 0, RegAccess::Unmodelled},  {0x104, "RCGC1", 0, RegAccess::RW},
    {0x108, "RCGC2", 0, RegAccess::RW},          {0x110, "SCGC0", 0, RegAccess::Unmodelled},
    {0x114, "SCGC1", 0, RegAccess::Unmodelled},  {0x118, "SCGC2", 0, RegAccess::Unmodelled},
    {0x120, "DCGC0", 0, RegAccess::Unmodelled},  {0x124, "DCGC1", 0, RegAccess::Unmodelled},
    {0x128, "DCGC2", 0, RegAccess::Unmodelled},  {0x144, "DSLPCLKCFG", 0, RegAccess::Unmodelled},
    {0x14C, "SYSPROP", 0, RegAccess::Unmodelled}, {0x150, "PIOSCCAL", 0, RegAccess::Unmodelled},
    {0x154, "PIOSCSTAT", 0, RegAccess::Unmodelled}, {0x160, "PLLFREQ0", 0, RegAccess::Unmodelled},
    {0x164, "PLLFREQ1", 0, RegAccess::Unmodelled}, {0x168, "PLLSTAT", 0, RegAccess::RO},
    {0x188, "SLPPWRCFG", 0, RegAccess::Unmodelled}, {0x18C, "DSLPPWRCFG", 0, RegAccess::Unmodelled},
    {0x190, "DC9", 0, RegAccess::Unmodelled},    {0x1A0, "NVMSTAT", 0, RegAccess::Unmodelled},
    {0x1B4, "LDOSPCTL", 0, RegAccess::Unmodelled}, {0x1B8, "LDOSPCAL", 0, RegAccess::Unmodelled},
    {0x1BC, "LDODPCTL", 0, RegAccess::Unmodelled}, {0x1C0, "LDODPCAL", 0, RegAccess::Unmodelled},
    {0x1CC, "SDPMST", 0, RegAccess::Unmodelled},
};

constexpr unsigned kRis = slot_of(kFixed, "RIS");
constexpr unsigned kImc = slot_of(kFixed, "IMC");
constexpr unsigned kMisc = slot_of(kFixed, "MISC");
constexpr unsigned kRcc = slot_of(kFixed, "RCC");
constexpr unsigned kHbctl = slot_of(kFixed, "GPIOHBCTL");
constexpr unsigned kRcc2 = slot_of(kFixed, "RCC2");
constexpr unsigned kMoscctl = slot_of(kFixed, "MOSCCTL");
constexpr unsigned kRcgc1 = slot_of(kFixed, "RCGC1");
constexpr unsigned kRcgc2 = slot_of(kFixed, "RCGC2");
constexpr unsigned kPllstat = slot_of(kFixed, "PLLSTAT");

using chip::kPpBase, chip::kSrBase, chip::kRcgcBase, chip::kScgcBase, chip::kDcgcBase, chip::kPrBase;

// The family registers: PP, SR, RCGC, SCGC, DCGC and PR for each family of
// gates. PP, RCGC and PR of the families that clock this board's models are
// modelled.
const std::vector<RegisterDecl>& register_table() {
  static const std::vector<RegisterDecl> table = [] {
    static std::deque<std::string> names;  // storage for the composed names
    std::vector<RegisterDecl> t(std::begin(kFixed), std::end(kFixed));
    static const std::pair<std::uint32_t, const char*> kKinds[] = {
        {kPpBase, "PP"}, {kSrBase, "SR"}, {kRcgcBase, "RCGC"}, {kScgcBase, "SCGC"}, {kDcgcBase, "DCGC"}, {kPrBase, "PR"},
    };
    for (const auto& [kind_base, prefix] : kKinds) {
      for (const chip::GateFamily& family : chip::kGateFamilies) {
        names.push_back(std::string(prefix) + std::string(family.suffix));
        const bool modelled = family.modelled && (kind_base == kPpBase || kind_base == kSrBase ||
                                                  kind_base == kRcgcBase || kind_base == kPrBase);
        const bool writable = kind_base == kRcgcBase || kind_base == kSrBase;
        const RegAccess access = !modelled ? RegAccess::Unmodelled : writable ? RegAccess::RW : RegAccess::RO;
        t.push_back(RegisterDecl{kind_base + family.offset, names.back(), 0, access});
      }
    }
    return t;
  }();
  return table;
}

// RIS / IMC / MISC bits.
constexpr std::uint32_t kPllLris = 1u << 6;
constexpr std::uint32_t kMoscPupRis = 1u << 8;

// RCC fields.
constexpr std::uint32_t kRccMoscDis = 1u << 0;
constexpr std::uint32_t kRccIoscDis = 1u << 1;
constexpr unsigned kRccOscSrcShift = 4;
constexpr unsigned kRccXtalShift = 6;
constexpr std::uint32_t kRccBypass = 1u << 11;
constexpr std::uint32_t kRccPwrdn = 1u << 13;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr unsigned kRccSysDivShift = 23;
// RCC2 fields.
constexpr unsigned kRcc2OscSrcShift = 4;
constexpr std::uint32_t kRcc2Bypass = 1u << 11;
constexpr std::uint32_t kRcc2Pwrdn = 1u << 13;
constexpr unsigned kRcc2SysDivLsbShift = 22;
constexpr unsigned kRcc2SysDivShift = 23;
constexpr std::uint32_t kRcc2Div400 = 1u << 30;
constexpr std::uint32_t kRcc2UseRcc2 = 1u << 31;

using chip::kPioscHz, chip::kLfioscHz, chip::kHibOscHz, chip::kPllVcoHz;

// Crystal frequencies selected by RCC.XTAL; 0 for values reserved on this part
// (below 4 MHz the PLL cannot be used).
std::uint32_t xtal_hz(unsigned xtal) {
  static constexpr std::uint32_t kTable[] = {
      4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,  6'144'000,
      7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000, 12'288'000, 13'560'000,
      14'318'180, 16'000'000, 16'384'000, 18'000'000, 20'000'000, 24'000'000, 25'000'000,
  };
  if (xtal < 0x06 || xtal > 0x1A) return 0;
  return kTable[xtal - 0x06];
}

// Legacy RCGC1: UART0-2 at bits 0-2, TIMER0-3 at bits 16-19; RCGC2: GPIOA-F at bits 0-5.
constexpr std::uint32_t kRcgc1UartMask = 0x7;
constexpr unsigned kRcgc1TimerShift = 16;
constexpr std::uint32_t kRcgc1TimerMask = 0xF;
constexpr std::uint32_t kRcgc2GpioMask = 0x3F;
// Legacy bits of peripherals this model does not clock (SSI, QEI, I2C, comparators; uDMA, USB).
constexpr std::uint32_t kRcgc1OtherMask = 0x03005330;
constexpr std::uint32_t kRcgc2OtherMask = 0x00012000;

}  // namespace

SystemControl::SystemControl(Scheduler& scheduler, Options options)
    : RegisterModel(chip::kSysctl, register_table()), scheduler_(scheduler), options_(options) {
  for (const chip::GateFamily& f : chip::kGateFamilies)
    if (f.modelled) families_.push_back(GateFamily{kRcgcBase + f.offset, f.present});
  family_index_.fill(-1);
  for (std::size_t i = 0; i < families_.size(); ++i) {
    const std::uint32_t slot = (families_[i].rcgc_offset - kRcgcBase) / 4;
    if (slot < family_index_.size()) family_index_[slot] = static_cast<std::int8_t>(i);
  }
}

// The oscillators and gates as after a power-on reset. Listeners hear the
// clock return to PIOSC.
void SystemControl::reset() {
  RegisterModel::reset();
  scheduler_.cancel(mosc_event_);
  scheduler_.cancel(pll_event_);
  mosc_event_ = pll_event_ = 0;
  for (GateFamily& family : families_) {
    for (auto& id : family.ready_events) scheduler_.cancel(id);
    family = GateFamily{family.rcgc_offset, family.present};
  }
  ris_ = rcgc1_other_ = rcgc2_other_ = 0;
  mosc_enabled_ = mosc_running_ = false;
  pll_locked_ = pll_wants_lock_ = false;
  pll_signature_ = 0;
  update_piosc();
  if (sysclk_hz_ != kPioscHz) {
    sysclk_hz_ = kPioscHz;
    for (const auto& listener : listeners_) listener(sysclk_hz_);
  }
}

std::uint32_t SystemControl::rcc() const { return stored(kRcc); }
std::uint32_t SystemControl::rcc2() const { return stored(kRcc2); }

bool SystemControl::gpio_on_ahb(unsigned port_bit) const { return (stored(kHbctl) >> port_bit & 1u) != 0; }

void SystemControl::on_piosc_change(std::function<void(bool)> listener) const {
  piosc_listeners_.push_back(std::move(listener));
}

// PIOSC keeps running while the system clock takes it (directly, divided by
// 4, or as the PLL's reference), whatever IOSCDIS says.
void SystemControl::update_piosc() {
  const ClockConfig c = decode();
  const bool in_use = c.bypass ? (c.oscsrc == 1 || c.oscsrc == 2) : c.oscsrc == 1;
  const bool running = (rcc() & kRccIoscDis) == 0 || in_use;
  if (running == piosc_running_) return;
  piosc_running_ = running;
  for (const auto& listener : piosc_listeners_) listener(running);
}

// By index: the bus asks on every register access.
SystemControl::GateFamily* SystemControl::family_at(std::uint32_t rcgc_offset) {
  return const_cast<GateFamily*>(std::as_const(*this).family_at(rcgc_offset));
}

const SystemControl::GateFamily* SystemControl::family_at(std::uint32_t rcgc_offset) const {
  if (rcgc_offset < kRcgcBase || (rcgc_offset & 3) != 0) return nullptr;
  const std::uint32_t slot = (rcgc_offset - kRcgcBase) / 4;
  if (slot >= family_index_.size() || family_index_[slot] < 0) return nullptr;
  return &families_[static_cast<std::size_t>(family_index_[slot])];
}

bool SystemControl::held_in_reset(const ClockGate& gate) const {
  const GateFamily* family = family_at(gate.rcgc_offset);
  return family != nullptr && gate.bit < 32 && (family->in_reset >> gate.bit & 1u) != 0;
}

bool SystemControl::clocked(const ClockGate& gate) const {
  const GateFamily* family = family_at(gate.rcgc_offset);
  if (family == nullptr || gate.bit >= 32) return false;
  const std::uint32_t bit = 1u << gate.bit;
  return (family->rcgc & bit) != 0 && (family->ready & bit) != 0;
}

SystemControl::GateWords SystemControl::gate_words(const ClockGate& gate) const {
  const GateFamily* family = family_at(gate.rcgc_offset);
  if (family == nullptr || gate.bit >= 32) return {};
  return GateWords{&family->rcgc, &family->ready, 1u << gate.bit};
}

std::uint32_t SystemControl::legacy_rcgc1() const {
  const GateFamily& uart = *family_at(chip::kRcgcUart);
  const GateFamily& timer = *family_at(chip::kRcgcTimer);
  return (uart.rcgc & kRcgc1UartMask) | ((timer.rcgc & kRcgc1TimerMask) << kRcgc1TimerShift) |
         rcgc1_other_;
}

std::uint32_t SystemControl::legacy_rcgc2() const {
  return (family_at(chip::kRcgcGpio)->rcgc & kRcgc2GpioMask) | rcgc2_other_;
}

// A peripheral reports ready (PRxxx) a few system clocks after its gate
// opens or its software reset ends, and stops at once when its gate closes or
// a reset begins, so that an access right after fails as on silicon.
void SystemControl::write_gates(GateFamily& family, std::uint32_t value) {
  value &= family.present;
  update_ready(family, family.rcgc & ~family.in_reset, value & ~family.in_reset);
  family.rcgc = value;
}

void SystemControl::update_ready(GateFamily& family, std::uint32_t usable_before, std::uint32_t usable) {
  const std::uint32_t opened = usable & ~usable_before;
  const std::uint32_t closed = usable_before & ~usable;
  for (unsigned bit = 0; bit < family.ready_events.size(); ++bit) {
    const std::uint32_t mask = 1u << bit;
    if ((closed & mask) != 0) {
      scheduler_.cancel(family.ready_events[bit]);
      family.ready_events[bit] = 0;
      family.ready &= ~mask;
    }
    if ((opened & mask) != 0) {
      const auto index = static_cast<std::uint64_t>(&family - families_.data());
      family.ready_events[bit] =
          scheduler_.after(kReadyDelayClocks * period_of(sysclk_hz_), *this, kReady, index * 8 + bit);
    }
  }
}

SystemControl::ClockConfig SystemControl::decode() const {
  ClockConfig c;
  const std::uint32_t rcc_ = rcc(), rcc2_ = rcc2();
  c.xtal = (rcc_ >> kRccXtalShift) & 0x1F;
  c.use_sysdiv = (rcc_ & kRccUseSysDiv) != 0;
  if ((rcc2_ & kRcc2UseRcc2) != 0) {
    c.oscsrc = (rcc2_ >> kRcc2OscSrcShift) & 0x7;
    c.bypass = (rcc2_ & kRcc2Bypass) != 0;
    c.pwrdn = (rcc2_ & kRcc2Pwrdn) != 0;
    c.div400 = (rcc2_ & kRcc2Div400) != 0;
    c.sysdiv = c.div400 ? (rcc2_ >> kRcc2SysDivLsbShift) & 0x7F : (rcc2_ >> kRcc2SysDivShift) & 0x3F;
  } else {
    c.oscsrc = (rcc_ >> kRccOscSrcShift) & 0x3;
    c.bypass = (rcc_ & kRccBypass) != 0;
    c.pwrdn = (rcc_ & kRccPwrdn) != 0;
    c.sysdiv = (rcc_ >> kRccSysDivShift) & 0xF;
  }
  return c;
}

bool SystemControl::source_running(unsigned oscsrc) const {
  switch (oscsrc) {
    case 0: return mosc_running_;
    case 1:
    case 2:
    case 3:
    case 7: return true;  // PIOSC, PIOSC/4, LFIOSC; the 32.768 kHz oscillator is taken as running
    default: return false;  // reserved encodings select nothing
  }
}

std::uint32_t SystemControl::source_hz(unsigned oscsrc) const {
  switch (oscsrc) {
    case 0: return options_.crystal_hz;
    case 1: return kPioscHz;
    case 2: return kPioscHz / 4;
    case 3: return kLfioscHz;
    case 7: return kHibOscHz;
    default: return 0;
  }
}

// The PLL multiplies its reference (the main oscillator or PIOSC) so that a
// reference of the frequency that RCC.XTAL names gives 400 MHz; a crystal that
// differs from XTAL gives a proportionally different output.
std::uint64_t SystemControl::pll_hz(const ClockConfig& config) const {
  if (config.oscsrc > 1) return 0;  // PIOSC/4 and the slow oscillators cannot drive the PLL
  const std::uint32_t nominal = xtal_hz(config.xtal);
  if (nominal == 0) return 0;
  return kPllVcoHz * source_hz(config.oscsrc) / nominal;
}

void SystemControl::update_mosc() {
  const bool enabled = (rcc() & kRccMoscDis) == 0;
  if (enabled == mosc_enabled_) return;
  mosc_enabled_ = enabled;
  scheduler_.cancel(mosc_event_);
  mosc_event_ = 0;
  if (!enabled) {
    mosc_running_ = false;
    return;
  }
  if (!options_.crystal_starts) return;  // the oscillator never settles: MOSCPUPRIS stays clear
  mosc_event_ = scheduler_.after(kMoscStartup, *this, kMoscStarted);
}

// Any change of the PLL's power or reference restarts its lock; it locks only
// while powered with a running reference of a supported frequency.
void SystemControl::update_pll() {
  const ClockConfig config = decode();
  const bool wants_lock = !config.pwrdn && source_running(config.oscsrc) && pll_hz(config) != 0;
  const std::uint32_t signature = (config.oscsrc << 8) | config.xtal;
  if (wants_lock == pll_wants_lock_ && signature == pll_signature_) return;
  pll_wants_lock_ = wants_lock;
  pll_signature_ = signature;
  pll_locked_ = false;
  scheduler_.cancel(pll_event_);
  pll_event_ = 0;
  if (!wants_lock) return;
  pll_event_ = scheduler_.after(kPllLockTime, *this, kPllLocked);
}

void SystemControl::on_event(unsigned what, std::uint64_t arg) {
  switch (what) {
    case kReady: {
      GateFamily& family = families_[arg / 8];
      family.ready |= 1u << (arg % 8);
      family.ready_events[arg % 8] = 0;
      return;
    }
    case kMoscStarted:
      mosc_event_ = 0;
      mosc_running_ = true;
      ris_ |= kMoscPupRis;
      update_pll();
      update_sysclk();
      return;
    default:
      pll_event_ = 0;
      pll_locked_ = true;
      ris_ |= kPllLris;
      update_sysclk();
      return;
  }
}

// The clock that RCC/RCC2 select, once the selected source runs. Silicon gives
// no usable clock when the selection names a source that does not run (a PLL
// not yet locked, a main oscillator not started); the model keeps the previous
// clock until the source is ready and then switches, which is what firmware
// that waits for the ready status observes either way.
void SystemControl::update_sysclk() {
  const ClockConfig c = decode();
  std::uint64_t hz = 0;
  if (!c.bypass) {
    if (!pll_locked_) return;
    hz = pll_hz(c) / (c.div400 ? 1 : 2) / (c.sysdiv + 1);  // the divider is forced with the PLL
  } else {
    if (!source_running(c.oscsrc)) return;
    hz = source_hz(c.oscsrc);
    if (c.use_sysdiv) hz /= (c.sysdiv + 1);
  }
  if (hz == 0 || hz == sysclk_hz_) return;
  sysclk_hz_ = static_cast<std::uint32_t>(hz);
  for (const auto& listener : listeners_) listener(sysclk_hz_);
}

std::uint32_t SystemControl::sysclk_hz() const { return sysclk_hz_; }

void SystemControl::on_sysclk_change(std::function<void(std::uint32_t hz)> listener) const {
  listeners_.push_back(std::move(listener));
}

// The oscillator, PLL and ready reports change at their events.
bool SystemControl::steady_value(const Hit&) const { return true; }

std::uint32_t SystemControl::value_of(const Hit& hit) const {
  switch (hit.slot) {
    case kRis: return ris_;
    case kMisc: return ris_ & stored(kImc);
    case kRcgc1: return legacy_rcgc1();
    case kRcgc2: return legacy_rcgc2();
    case kPllstat: return pll_locked_ ? 1u : 0u;
    default: break;
  }
  const std::uint32_t reg = hit.offset;
  if (reg >= kPrBase) return family_at(reg - kPrBase + kRcgcBase)->ready;
  if (reg >= kRcgcBase) return family_at(reg)->rcgc;
  if (reg >= kSrBase) return stored(hit.slot);
  if (reg >= kPpBase) return family_at(reg - kPpBase + kRcgcBase)->present;
  return stored(hit.slot);
}

void SystemControl::on_peripheral_reset(const ClockGate& gate, std::function<void()> reset) {
  resets_.push_back(PeripheralReset{gate, std::move(reset)});
}

void SystemControl::after_write(const Hit& hit, std::uint32_t before, const lanes::WordWrite& w) {
  // SRxxx: a bit written 1 puts its peripheral into reset (its registers back
  // to their reset values), where it stays, not ready, until the bit is
  // written 0.
  if (hit.offset >= kSrBase && hit.offset < kRcgcBase) {
    GateFamily* family = family_at(hit.offset - kSrBase + kRcgcBase);
    stored(hit.slot) &= family->present;
    update_ready(*family, family->rcgc & ~family->in_reset, family->rcgc & ~stored(hit.slot));
    family->in_reset = stored(hit.slot);
    const std::uint32_t entering = stored(hit.slot) & ~before;
    for (const PeripheralReset& r : resets_)
      if (r.gate.rcgc_offset == family->rcgc_offset && r.gate.bit < 32 && (entering >> r.gate.bit & 1u)) r.reset();
    return;
  }
  switch (hit.slot) {
    case kMisc: ris_ &= ~(w.value & (kPllLris | kMoscPupRis)); return;  // write 1 to clear
    case kRcc:
    case kRcc2:
    case kMoscctl:
      update_mosc();
      update_pll();
      update_sysclk();
      update_piosc();
      return;
    case kRcgc1: {
      const std::uint32_t v = lanes::merged(legacy_rcgc1(), w);
      rcgc1_other_ = v & kRcgc1OtherMask;
      GateFamily& uart = *family_at(chip::kRcgcUart);
      GateFamily& timer = *family_at(chip::kRcgcTimer);
      write_gates(uart, (uart.rcgc & ~kRcgc1UartMask) | (v & kRcgc1UartMask));
      write_gates(timer, (timer.rcgc & ~kRcgc1TimerMask) | ((v >> kRcgc1TimerShift) & kRcgc1TimerMask));
      return;
    }
    case kRcgc2: {
      const std::uint32_t v = lanes::merged(legacy_rcgc2(), w);
      rcgc2_other_ = v & kRcgc2OtherMask;
      GateFamily& gpio = *family_at(chip::kRcgcGpio);
      write_gates(gpio, (gpio.rcgc & ~kRcgc2GpioMask) | (v & kRcgc2GpioMask));
      return;
    }
    default: break;
  }
  if (hit.offset >= kRcgcBase && hit.offset < kRcgcBase + 0x100) {
    GateFamily& family = *family_at(hit.offset);
    write_gates(family, lanes::merged(family.rcgc, w));
  }
}

void SystemControl::save_state(StateWriter& out) const {
  RegisterModel::save_state(out);
  out.u32(ris_);
  out.u32(rcgc1_other_);
  out.u32(rcgc2_other_);
  out.flag(mosc_enabled_);
  out.flag(mosc_running_);
  out.u64(mosc_event_);
  out.flag(pll_locked_);
  out.flag(pll_wants_lock_);
  out.u32(pll_signature_);
  out.u64(pll_event_);
  out.u32(sysclk_hz_);
  out.flag(piosc_running_);
  out.u32(static_cast<std::uint32_t>(families_.size()));
  for (const GateFamily& f : families_) {
    out.u32(f.rcgc_offset);
    out.u32(f.rcgc);
    out.u32(f.ready);
    out.u32(f.in_reset);
    for (Scheduler::EventId id : f.ready_events) out.u64(id);
  }
}

void SystemControl::load_state(StateReader& in) {
  RegisterModel::load_state(in);
  ris_ = in.u32();
  rcgc1_other_ = in.u32();
  rcgc2_other_ = in.u32();
  mosc_enabled_ = in.flag();
  mosc_running_ = in.flag();
  mosc_event_ = in.u64();
  pll_locked_ = in.flag();
  pll_wants_lock_ = in.flag();
  pll_signature_ = in.u32();
  pll_event_ = in.u64();
  sysclk_hz_ = in.u32();
  if (sysclk_hz_ == 0 || sysclk_hz_ > 400'000'000u)
    throw StateError("the state is corrupt: a system clock of " + std::to_string(sysclk_hz_) + " Hz");
  piosc_running_ = in.flag();
  in.expect_u32(static_cast<std::uint32_t>(families_.size()), "the number of clock gate families");
  for (GateFamily& f : families_) {
    in.expect_u32(f.rcgc_offset, "a clock gate family's RCGC offset");
    f.rcgc = in.u32();
    f.ready = in.u32();
    f.in_reset = in.u32();
    for (Scheduler::EventId& id : f.ready_events) id = in.u64();
  }
}

}  // namespace sonvel::sim
