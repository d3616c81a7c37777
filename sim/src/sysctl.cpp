#include "sonvel/sim/sysctl.hpp"

#include <map>

#include "register_lanes.hpp"
#include "register_table.hpp"

namespace sonvel::sim {
namespace {

// Register offsets of the system control block (TM4C123GH6PM datasheet, 5.5).
constexpr std::uint32_t kDid1 = 0x004;
constexpr std::uint32_t kRis = 0x050;
constexpr std::uint32_t kImc = 0x054;
constexpr std::uint32_t kMisc = 0x058;
constexpr std::uint32_t kRcc = 0x060;
constexpr std::uint32_t kRcc2 = 0x070;
constexpr std::uint32_t kMoscctl = 0x07C;
constexpr std::uint32_t kRcgc0 = 0x100;
constexpr std::uint32_t kRcgc1 = 0x104;
constexpr std::uint32_t kRcgc2 = 0x108;
constexpr std::uint32_t kPllstat = 0x168;
constexpr std::uint32_t kRcgcTimer = 0x604;
constexpr std::uint32_t kRcgcGpio = 0x608;
constexpr std::uint32_t kRcgcUart = 0x618;
constexpr std::uint32_t kPpBase = 0x300;
constexpr std::uint32_t kRcgcBase = 0x600;
constexpr std::uint32_t kPrBase = 0xA00;

// DID1: version 1, TM4C123 family, part number 0xA1 (TM4C123GH6PM), 64 pins,
// industrial temperature range, LQFP, RoHS, fully qualified.
constexpr std::uint32_t kDid1Value = 0x10A1606E;

// RIS / IMC / MISC bits.
constexpr std::uint32_t kPllLris = 1u << 6;
constexpr std::uint32_t kMoscPupRis = 1u << 8;
constexpr std::uint32_t kImcWritable = 0x000005CA;  // BORIM, MOFIM, PLLLIM, USBPLLLIM, MOSCPUPIM, VDDAIM

// RCC fields.
constexpr std::uint32_t kRccMoscDis = 1u << 0;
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

constexpr std::uint32_t kPioscHz = 16'000'000;
constexpr std::uint32_t kLfioscHz = 30'000;
constexpr std::uint32_t kHibOscHz = 32'768;
constexpr std::uint64_t kPllVcoHz = 400'000'000;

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

// The registers at fixed offsets; the per-peripheral families are added to
// them in register_table().
constexpr registers::Entry kRegisters[] = {
    {0x000, "DID0", false},      {0x004, "DID1", true},       {0x008, "DC0", false},
    {0x010, "DC1", false},       {0x014, "DC2", false},       {0x018, "DC3", false},
    {0x01C, "DC4", false},       {0x020, "DC5", false},       {0x024, "DC6", false},
    {0x028, "DC7", false},       {0x02C, "DC8", false},       {0x030, "PBORCTL", false},
    {0x040, "SRCR0", false},     {0x044, "SRCR1", false},     {0x048, "SRCR2", false},
    {0x050, "RIS", true},        {0x054, "IMC", true},        {0x058, "MISC", true},
    {0x05C, "RESC", false},      {0x060, "RCC", true},        {0x06C, "GPIOHBCTL", false},
    {0x070, "RCC2", true},       {0x07C, "MOSCCTL", true},    {0x100, "RCGC0", false},
    {0x104, "RCGC1", true},      {0x108, "RCGC2", true},      {0x110, "SCGC0", false},
    {0x114, "SCGC1", false},     {0x118, "SCGC2", false},     {0x120, "DCGC0", false},
    {0x124, "DCGC1", false},     {0x128, "DCGC2", false},     {0x144, "DSLPCLKCFG", false},
    {0x14C, "SYSPROP", false},   {0x150, "PIOSCCAL", false},  {0x154, "PIOSCSTAT", false},
    {0x160, "PLLFREQ0", false},  {0x164, "PLLFREQ1", false},  {0x168, "PLLSTAT", true},
    {0x188, "SLPPWRCFG", false}, {0x18C, "DSLPPWRCFG", false}, {0x190, "DC9", false},
    {0x1A0, "NVMSTAT", false},   {0x1B4, "LDOSPCTL", false},  {0x1B8, "LDOSPCAL", false},
    {0x1BC, "LDODPCTL", false},  {0x1C0, "LDODPCAL", false},  {0x1CC, "SDPMST", false},
};

// About 150 registers, looked up on every access: a map rather than a scan.
const std::map<std::uint32_t, registers::Entry>& register_table() {
  static const std::map<std::uint32_t, registers::Entry> table = [] {
    std::map<std::uint32_t, registers::Entry> t;
    for (const registers::Entry& entry : kRegisters) t.emplace(entry.offset, entry);
    // The per-peripheral families share one suffix list at 0x300 (PP), 0x500 (SR),
    // 0x600 (RCGC), 0x700 (SCGC), 0x800 (DCGC) and 0xA00 (PR).
    static const std::pair<std::uint32_t, const char*> kSuffixes[] = {
        {0x00, "WD"},   {0x04, "TIMER"}, {0x08, "GPIO"}, {0x0C, "DMA"},    {0x14, "HIB"},
        {0x18, "UART"}, {0x1C, "SSI"},   {0x20, "I2C"},  {0x28, "USB"},    {0x34, "CAN"},
        {0x38, "ADC"},  {0x3C, "ACMP"},  {0x40, "PWM"},  {0x44, "QEI"},    {0x58, "EEPROM"},
        {0x5C, "WTIMER"},
    };
    static const std::pair<std::uint32_t, const char*> kFamilies[] = {
        {0x300, "PP"}, {0x500, "SR"}, {0x600, "RCGC"}, {0x700, "SCGC"}, {0x800, "DCGC"}, {0xA00, "PR"},
    };
    static std::vector<std::string> names;  // storage for the composed names
    names.reserve(std::size(kSuffixes) * std::size(kFamilies));
    for (const auto& [family_base, prefix] : kFamilies) {
      for (const auto& [suffix_offset, suffix] : kSuffixes) {
        names.push_back(std::string(prefix) + suffix);
        const std::uint32_t offset = family_base + suffix_offset;
        const bool modelled = offset == 0x304 || offset == 0x308 || offset == 0x318 ||
                              offset == kRcgcTimer || offset == kRcgcGpio || offset == kRcgcUart ||
                              offset == 0xA04 || offset == 0xA08 || offset == 0xA18;
        t.emplace(offset, registers::Entry{offset, names.back().c_str(), modelled});
      }
    }
    return t;
  }();
  return table;
}

const registers::Entry* find(std::uint32_t offset) {
  const auto& table = register_table();
  const auto it = table.find(offset);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

SystemControl::SystemControl(Scheduler& scheduler, Options options)
    : scheduler_(scheduler),
      options_(options),
      families_{GateFamily{kRcgcTimer, 0x3F}, GateFamily{kRcgcGpio, 0x3F}, GateFamily{kRcgcUart, 0xFF}} {}

std::string SystemControl::register_name(std::uint32_t offset) const {
  return registers::name_of(find(offset & ~3u));
}

SystemControl::GateFamily* SystemControl::family_at(std::uint32_t rcgc_offset) {
  for (auto& family : families_) {
    if (family.rcgc_offset == rcgc_offset) return &family;
  }
  return nullptr;
}

const SystemControl::GateFamily* SystemControl::family_at(std::uint32_t rcgc_offset) const {
  for (const auto& family : families_) {
    if (family.rcgc_offset == rcgc_offset) return &family;
  }
  return nullptr;
}

bool SystemControl::clocked(const ClockGate& gate) const {
  const GateFamily* family = family_at(gate.rcgc_offset);
  if (family == nullptr || gate.bit >= 32) return false;
  const std::uint32_t bit = 1u << gate.bit;
  return (family->rcgc & bit) != 0 && (family->ready & bit) != 0;
}

std::uint32_t SystemControl::legacy_rcgc1() const {
  const GateFamily& uart = *family_at(kRcgcUart);
  const GateFamily& timer = *family_at(kRcgcTimer);
  return (uart.rcgc & kRcgc1UartMask) | ((timer.rcgc & kRcgc1TimerMask) << kRcgc1TimerShift) |
         rcgc1_other_;
}

std::uint32_t SystemControl::legacy_rcgc2() const {
  return (family_at(kRcgcGpio)->rcgc & kRcgc2GpioMask) | rcgc2_other_;
}

// A gate that opens reports ready a few system clocks later; one that closes
// drops its ready bit at once, so that an access right after fails as on silicon.
void SystemControl::write_gates(GateFamily& family, std::uint32_t value) {
  value &= family.present;
  const std::uint32_t opened = value & ~family.rcgc;
  const std::uint32_t closed = family.rcgc & ~value;
  family.rcgc = value;
  for (unsigned bit = 0; bit < family.ready_events.size(); ++bit) {
    const std::uint32_t mask = 1u << bit;
    if ((closed & mask) != 0) {
      scheduler_.cancel(family.ready_events[bit]);
      family.ready_events[bit] = 0;
      family.ready &= ~mask;
    }
    if ((opened & mask) != 0) {
      GateFamily* target = &family;
      family.ready_events[bit] =
          scheduler_.after(kReadyDelayClocks * period_of(sysclk_hz_), [target, mask, bit] {
            target->ready |= mask;
            target->ready_events[bit] = 0;
          });
    }
  }
}

SystemControl::ClockConfig SystemControl::decode() const {
  ClockConfig c;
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
  const bool enabled = (rcc_ & kRccMoscDis) == 0;
  if (enabled == mosc_enabled_) return;
  mosc_enabled_ = enabled;
  scheduler_.cancel(mosc_event_);
  mosc_event_ = 0;
  if (!enabled) {
    mosc_running_ = false;
    return;
  }
  if (!options_.crystal_starts) return;  // the oscillator never settles: MOSCPUPRIS stays clear
  mosc_event_ = scheduler_.after(kMoscStartup, [this] {
    mosc_event_ = 0;
    mosc_running_ = true;
    ris_ |= kMoscPupRis;
    update_pll();
    update_sysclk();
  });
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
  pll_event_ = scheduler_.after(kPllLockTime, [this] {
    pll_event_ = 0;
    pll_locked_ = true;
    ris_ |= kPllLris;
    update_sysclk();
  });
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

Access SystemControl::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const std::uint32_t reg = offset & ~3u;
  value = 0;
  if (const Access a = registers::access_to(find(reg)); a != Access::Ok) return a;
  std::uint32_t word = 0;
  switch (reg) {
    case kDid1: word = kDid1Value; break;
    case kRis: word = ris_; break;
    case kImc: word = imc_; break;
    case kMisc: word = ris_ & imc_; break;
    case kRcc: word = rcc_; break;
    case kRcc2: word = rcc2_; break;
    case kMoscctl: word = moscctl_; break;
    case kRcgc1: word = legacy_rcgc1(); break;
    case kRcgc2: word = legacy_rcgc2(); break;
    case kPllstat: word = pll_locked_ ? 1u : 0u; break;
    default:
      if (reg >= kPrBase) {
        word = family_at(reg - kPrBase + kRcgcBase)->ready;
      } else if (reg >= kRcgcBase) {
        word = family_at(reg)->rcgc;
      } else {
        word = family_at(reg - kPpBase + kRcgcBase)->present;
      }
      break;
  }
  value = lanes::word_read(offset, size, word);
  return Access::Ok;
}

Access SystemControl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const lanes::WordWrite w = lanes::word_write(offset, size, value);
  if (const Access a = registers::access_to(find(w.offset)); a != Access::Ok) return a;
  switch (w.offset) {
    case kImc: imc_ = lanes::merged(imc_, w) & kImcWritable; break;
    case kMisc: ris_ &= ~(w.value & (kPllLris | kMoscPupRis)); break;  // write 1 to clear
    case kRcc:
    case kRcc2:
    case kMoscctl:
      // Reserved bits are kept as written: software is to preserve them.
      if (w.offset == kRcc) rcc_ = lanes::merged(rcc_, w);
      if (w.offset == kRcc2) rcc2_ = lanes::merged(rcc2_, w);
      if (w.offset == kMoscctl) moscctl_ = lanes::merged(moscctl_, w) & 0x7;
      update_mosc();
      update_pll();
      update_sysclk();
      break;
    case kRcgc1: {
      const std::uint32_t v = lanes::merged(legacy_rcgc1(), w);
      rcgc1_other_ = v & kRcgc1OtherMask;
      GateFamily& uart = *family_at(kRcgcUart);
      GateFamily& timer = *family_at(kRcgcTimer);
      write_gates(uart, (uart.rcgc & ~kRcgc1UartMask) | (v & kRcgc1UartMask));
      write_gates(timer, (timer.rcgc & ~kRcgc1TimerMask) | ((v >> kRcgc1TimerShift) & kRcgc1TimerMask));
      break;
    }
    case kRcgc2: {
      const std::uint32_t v = lanes::merged(legacy_rcgc2(), w);
      rcgc2_other_ = v & kRcgc2OtherMask;
      GateFamily& gpio = *family_at(kRcgcGpio);
      write_gates(gpio, (gpio.rcgc & ~kRcgc2GpioMask) | (v & kRcgc2GpioMask));
      break;
    }
    case kRcgcTimer:
    case kRcgcGpio:
    case kRcgcUart: {
      GateFamily& family = *family_at(w.offset);
      write_gates(family, lanes::merged(family.rcgc, w));
      break;
    }
    default: break;  // read-only registers (DID1, RIS, PLLSTAT, PPxxx, PRxxx): writes are ignored
  }
  return Access::Ok;
}

}  // namespace sonvel::sim
