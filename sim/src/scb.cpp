#include "sonvel/sim/scb.hpp"

namespace sonvel::sim {
namespace {

// The System Control Space's registers with the datasheet's names (ARMv7-M
// names in the comments where they differ). The NVIC's banks cover the
// chip's 139 interrupts. SysTick (0x010-0x01F) is a model of its own.
constexpr RegisterDecl kOwn[] = {
    {0x004, "ICTR", 4, RegAccess::RO},  // 160 interrupt lines in the banks
    {0x008, "ACTLR", 0, RegAccess::Unmodelled},
    {0x100, "EN", 0, RegAccess::RW, 0, 0, 5},        // ISER
    {0x180, "DIS", 0, RegAccess::RW, 0, 0, 5},       // ICER
    {0x200, "PEND", 0, RegAccess::RW, 0, 0, 5},      // ISPR
    {0x280, "UNPEND", 0, RegAccess::RW, 0, 0, 5},    // ICPR
    {0x300, "ACTIVE", 0, RegAccess::RO, 0, 0, 5},    // IABR
    {0x400, "PRI", 0, RegAccess::RW, 0, 0, 35},      // IPR, a byte per interrupt
    {0xD00, "CPUID", scs::kCpuidCortexM4r0p1, RegAccess::RO},
    {0xD04, "INTCTRL", 0, RegAccess::RW, 0},         // ICSR
    {0xD08, "VTABLE", 0, RegAccess::RW, 0xFFFFFC00},  // VTOR
    {0xD0C, "APINT", 0, RegAccess::RW, 0},           // AIRCR
    {0xD10, "SYSCTRL", 0, RegAccess::RW, 0x16},      // SCR
    {0xD14, "CFGCTRL", 0x200, RegAccess::RW, 0x11B},  // CCR; STKALIGN stays set
    {0xD18, "SYSPRI1", 0, RegAccess::RW},            // SHPR1-3, a byte per exception
    {0xD1C, "SYSPRI2", 0, RegAccess::RW},
    {0xD20, "SYSPRI3", 0, RegAccess::RW},
    {0xD24, "SYSHNDCTRL", 0, RegAccess::RW, 0},      // SHCSR
    {0xD28, "FAULTSTAT", 0, RegAccess::W1C},         // CFSR: MMFSR, BFSR, UFSR
    {0xD2C, "HFAULTSTAT", 0, RegAccess::W1C},        // HFSR
    {0xD30, "DFSR", 0, RegAccess::Unmodelled},
    {0xD34, "MMADDR", 0, RegAccess::RW},             // MMFAR
    {0xD38, "FAULTADDR", 0, RegAccess::RW},          // BFAR
    {0xD3C, "AFSR", 0, RegAccess::Unmodelled},
    {0xD40, "ID_PFR", 0, RegAccess::Unmodelled, 0, 0, 2},
    {0xD48, "ID_DFR0", 0, RegAccess::Unmodelled},
    {0xD4C, "ID_AFR0", 0, RegAccess::Unmodelled},
    {0xD50, "ID_MMFR", 0, RegAccess::Unmodelled, 0, 0, 4},
    {0xD60, "ID_ISAR", 0, RegAccess::Unmodelled, 0, 0, 5},
    {0xD88, "CPAC", 0, RegAccess::RW, 0x00F00000},   // CPACR: only CP10 and CP11 exist
    {0xD90, "MPUTYPE", 0, RegAccess::Unmodelled},
    {0xD94, "MPUCTRL", 0, RegAccess::Unmodelled},
    {0xD98, "MPUNUMBER", 0, RegAccess::Unmodelled},
    {0xD9C, "MPUBASE", 0, RegAccess::Unmodelled},
    {0xDA0, "MPUATTR", 0, RegAccess::Unmodelled},
    {0xDA4, "MPUBASE1", 0, RegAccess::Unmodelled},
    {0xDA8, "MPUATTR1", 0, RegAccess::Unmodelled},
    {0xDAC, "MPUBASE2", 0, RegAccess::Unmodelled},
    {0xDB0, "MPUATTR2", 0, RegAccess::Unmodelled},
    {0xDB4, "MPUBASE3", 0, RegAccess::Unmodelled},
    {0xDB8, "MPUATTR3", 0, RegAccess::Unmodelled},
    {0xF00, "SWTRIG", 0, RegAccess::WO},             // STIR
    {0xF34, "FPCC", scs::kAspen | scs::kLspen, RegAccess::RW, 0xC00001FB},  // FPCCR
    {0xF38, "FPCA", 0, RegAccess::RW, ~7u},          // FPCAR
    {0xF3C, "FPDSC", 0, RegAccess::RW, 0x07C00000},  // FPDSCR
};
// Cortex-M4 TRM, SCS identification: part 0x00C. The debug registers
// (0xDF0-0xDFF) are a model of their own (core_debug.hpp).
constexpr auto kRegisters = with_coresight_ids(kOwn, 0x04000BB00C, 0xB105E00D);

constexpr unsigned kEn = slot_of(kRegisters, "EN");
constexpr unsigned kDis = slot_of(kRegisters, "DIS");
constexpr unsigned kPend = slot_of(kRegisters, "PEND");
constexpr unsigned kUnpend = slot_of(kRegisters, "UNPEND");
constexpr unsigned kActive = slot_of(kRegisters, "ACTIVE");
constexpr unsigned kPri = slot_of(kRegisters, "PRI");
constexpr unsigned kBanks = 5, kPriWords = 35;
constexpr unsigned kIcsr = slot_of(kRegisters, "INTCTRL");
constexpr unsigned kVtor = slot_of(kRegisters, "VTABLE");
constexpr unsigned kAircr = slot_of(kRegisters, "APINT");
constexpr unsigned kCcr = slot_of(kRegisters, "CFGCTRL");
constexpr unsigned kShpr1 = slot_of(kRegisters, "SYSPRI1");
constexpr unsigned kShpr3 = slot_of(kRegisters, "SYSPRI3");
constexpr unsigned kShcsr = slot_of(kRegisters, "SYSHNDCTRL");
constexpr unsigned kCfsr = slot_of(kRegisters, "FAULTSTAT");
constexpr unsigned kHfsr = slot_of(kRegisters, "HFAULTSTAT");
constexpr unsigned kMmfar = slot_of(kRegisters, "MMADDR");
constexpr unsigned kBfar = slot_of(kRegisters, "FAULTADDR");
constexpr unsigned kCpacr = slot_of(kRegisters, "CPAC");
constexpr unsigned kStir = slot_of(kRegisters, "SWTRIG");
constexpr unsigned kFpccr = slot_of(kRegisters, "FPCC");
constexpr unsigned kFpcar = slot_of(kRegisters, "FPCA");

bool in(unsigned slot, unsigned first, unsigned count) { return slot >= first && slot < first + count; }

// The exception whose priority byte is byte `b` of a priority register, or 0.
unsigned priority_exception(unsigned slot, unsigned b) {
  if (in(slot, kPri, kPriWords)) {
    const unsigned e = 16 + 4 * (slot - kPri) + b;
    return e < Nvic::kExceptionCount ? e : 0;
  }
  return 4 + 4 * (slot - kShpr1) + b;
}

}  // namespace

SystemControlSpace::SystemControlSpace(Nvic& nvic, std::function<unsigned()> current_exception)
    : RegisterModel(chip::kScs, kRegisters), nvic_(nvic), current_exception_(std::move(current_exception)) {}

std::uint32_t SystemControlSpace::vtor() const { return stored(kVtor); }
std::uint32_t SystemControlSpace::cpacr() const { return stored(kCpacr); }
std::uint32_t SystemControlSpace::fpccr() const { return stored(kFpccr); }
void SystemControlSpace::set_fpcar(std::uint32_t address) { stored(kFpcar) = address & ~7u; }
void SystemControlSpace::set_lazy_state_pending(bool pending) {
  stored(kFpccr) = pending ? (stored(kFpccr) | scs::kLspact) : (stored(kFpccr) & ~scs::kLspact);
}
bool SystemControlSpace::stack_align_8() const { return (stored(kCcr) & (1u << 9)) != 0; }
std::uint32_t SystemControlSpace::cfsr() const { return stored(kCfsr); }
std::uint32_t SystemControlSpace::hfsr() const { return stored(kHfsr); }

void SystemControlSpace::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address) {
  stored(kCfsr) |= cfsr_bits;
  stored(kHfsr) |= hfsr_bits;
  if (cfsr_bits & scs::kBfarvalid) stored(kBfar) = address;
  if (cfsr_bits & scs::kMmarvalid) stored(kMmfar) = address;
}

std::uint32_t SystemControlSpace::icsr() const {
  const unsigned active = current_exception_ ? current_exception_() : 0;
  const unsigned pending = nvic_.highest_pending();
  bool irq_pending = false;
  for (unsigned e = 16; e < Nvic::kExceptionCount && !irq_pending; ++e) irq_pending = nvic_.pending(e);
  std::uint32_t v = active & 0xFF;
  if (nvic_.active_count() <= 1) v |= 1u << 11;  // RETTOBASE
  v |= (pending & 0xFF) << 12;
  if (irq_pending) v |= 1u << 22;
  if (nvic_.pending(Nvic::kSysTick)) v |= 1u << 26;
  if (nvic_.pending(Nvic::kPendSv)) v |= 1u << 28;
  if (nvic_.pending(Nvic::kNmi)) v |= 1u << 31;
  return v;
}

std::uint32_t SystemControlSpace::shcsr() const {
  std::uint32_t v = 0;
  auto bit = [&](bool on, unsigned n) { if (on) v |= 1u << n; };
  bit(nvic_.active(Nvic::kMemManage), 0);
  bit(nvic_.active(Nvic::kBusFault), 1);
  bit(nvic_.active(Nvic::kUsageFault), 3);
  bit(nvic_.active(Nvic::kSvCall), 7);
  bit(nvic_.active(Nvic::kDebugMonitor), 8);
  bit(nvic_.active(Nvic::kPendSv), 10);
  bit(nvic_.active(Nvic::kSysTick), 11);
  bit(nvic_.pending(Nvic::kUsageFault), 12);
  bit(nvic_.pending(Nvic::kMemManage), 13);
  bit(nvic_.pending(Nvic::kBusFault), 14);
  bit(nvic_.pending(Nvic::kSvCall), 15);
  bit(nvic_.enabled(Nvic::kMemManage), 16);
  bit(nvic_.enabled(Nvic::kBusFault), 17);
  bit(nvic_.enabled(Nvic::kUsageFault), 18);
  return v;
}

std::uint32_t SystemControlSpace::value_of(const Hit& hit) const {
  const unsigned s = hit.slot;
  if (in(s, kEn, 4 * kBanks) || in(s, kActive, kBanks)) {
    const unsigned bank = in(s, kActive, kBanks) ? s - kActive : (s - kEn) % kBanks;
    const unsigned first = 16 + 32 * bank;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 32 && first + i < Nvic::kExceptionCount; ++i) {
      const unsigned e = first + i;
      bool on = false;
      if (s < kPend) on = nvic_.enabled(e);
      else if (s < kActive) on = nvic_.pending(e);
      else on = nvic_.active(e);
      if (on) v |= 1u << i;
    }
    return v;
  }
  if (in(s, kPri, kPriWords) || in(s, kShpr1, 3)) {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b)
      if (const unsigned e = priority_exception(s, b); e != 0) v |= std::uint32_t{nvic_.priority_byte(e)} << (8 * b);
    return v;
  }
  switch (s) {
    case kIcsr: return icsr();
    case kAircr: return 0xFA050000u | nvic_.priority_group() << 8;
    case kShcsr: return shcsr();
    default: return stored(s);
  }
}

// The priority registers take byte accesses, CFSR byte and halfword ones
// (MMFSR at 0xD28, BFSR at 0xD29, UFSR at 0xD2A); the others are written
// as words only.
bool SystemControlSpace::write_size_allowed(const Hit& hit, unsigned size) const {
  if (size == 4) return true;
  return in(hit.slot, kPri, kPriWords) || in(hit.slot, kShpr1, 3) || hit.slot == kCfsr;
}

void SystemControlSpace::after_write(const Hit& hit, std::uint32_t, const lanes::WordWrite& w) {
  const unsigned s = hit.slot;
  const std::uint32_t v = w.value;
  if (in(s, kEn, 4 * kBanks)) {
    const unsigned first = 16 + 32 * ((s - kEn) % kBanks);
    for (unsigned i = 0; i < 32 && first + i < Nvic::kExceptionCount; ++i) {
      if (!(v & (1u << i))) continue;
      const unsigned e = first + i;
      if (s < kDis) nvic_.set_enabled(e, true);
      else if (s < kPend) nvic_.set_enabled(e, false);
      else if (s < kUnpend) nvic_.set_pending(e);
      else nvic_.clear_pending(e);
    }
    return;
  }
  if (in(s, kPri, kPriWords) || in(s, kShpr1, kShpr3 - kShpr1 + 1)) {
    for (unsigned b = 0; b < 4; ++b) {
      if ((w.mask >> (8 * b) & 0xFF) == 0) continue;
      if (const unsigned e = priority_exception(s, b); e != 0) nvic_.set_priority(e, static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return;
  }
  switch (s) {
    case kIcsr:
      if (v & (1u << 31)) nvic_.set_pending(Nvic::kNmi);
      if (v & (1u << 28)) nvic_.set_pending(Nvic::kPendSv);
      if (v & (1u << 27)) nvic_.clear_pending(Nvic::kPendSv);
      if (v & (1u << 26)) nvic_.set_pending(Nvic::kSysTick);
      if (v & (1u << 25)) nvic_.clear_pending(Nvic::kSysTick);
      break;
    case kAircr:
      if ((v >> 16) != 0x05FA) break;  // without the key the write is ignored
      nvic_.set_priority_group((v >> 8) & 7);
      if (v & (1u << 2)) write_unmodelled();  // SYSRESETREQ: a reset is not modelled
      break;
    case kShcsr:
      nvic_.set_enabled(Nvic::kMemManage, v & (1u << 16));
      nvic_.set_enabled(Nvic::kBusFault, v & (1u << 17));
      nvic_.set_enabled(Nvic::kUsageFault, v & (1u << 18));
      break;
    case kStir: nvic_.set_pending(16 + (v & 0x1FF)); break;
    default: break;
  }
}

}  // namespace sonvel::sim
