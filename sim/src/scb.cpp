#include "sonvel/sim/scb.hpp"

#include <cstdio>

namespace sonvel::sim {
namespace {

bool in_bank(std::uint32_t offset, std::uint32_t first, unsigned words = 5) {
  return offset >= first && offset < first + 4 * words;
}
bool is_ipr(std::uint32_t offset) { return offset >= scs::IPR && offset < scs::IPR + Nvic::kIrqCount; }
bool is_shpr(std::uint32_t offset) { return offset >= scs::SHPR1 && offset < scs::SHPR3 + 4; }
bool is_unmodelled(std::uint32_t o) {
  return o == 0x008 || (o >= scs::STCTRL && o <= scs::STCALIB) || o == scs::DFSR || o == scs::AFSR ||
         (o >= 0xD40 && o <= 0xD7C) || (o >= 0xD90 && o <= 0xDB8) || (o >= 0xDF0 && o <= 0xDFC) ||
         (o >= 0xFD0 && o <= 0xFFC);
}

}  // namespace

SystemControlSpace::SystemControlSpace(Nvic& nvic, std::function<unsigned()> current_exception)
    : nvic_(nvic), current_exception_(std::move(current_exception)) {}

void SystemControlSpace::reset() {
  vtor_ = 0;
  scr_ = 0;
  ccr_ = 0x200;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  cpacr_ = 0;
  fpccr_ = scs::kAspen | scs::kLspen;
  fpcar_ = fpdscr_ = 0;
}

void SystemControlSpace::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (cfsr_bits & scs::kBfarvalid) bfar_ = address;
  if (cfsr_bits & scs::kMmarvalid) mmfar_ = address;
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

std::uint32_t SystemControlSpace::read_word(std::uint32_t o, Access& access) const {
  access = Access::Ok;
  if (in_bank(o, scs::ISER) || in_bank(o, scs::ICER) || in_bank(o, scs::ISPR) || in_bank(o, scs::ICPR) ||
      in_bank(o, scs::IABR)) {
    const unsigned first = 16 + 32 * ((o & 0x7F) / 4);
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 32 && first + i < Nvic::kExceptionCount; ++i) {
      const unsigned e = first + i;
      bool on = false;
      if (o < scs::ISPR) on = nvic_.enabled(e);
      else if (o < scs::IABR) on = nvic_.pending(e);
      else on = nvic_.active(e);
      if (on) v |= 1u << i;
    }
    return v;
  }
  switch (o) {
    case scs::ICTR: return 4;  // 160 interrupt lines in the register banks
    case scs::CPUID: return scs::kCpuidCortexM4r0p1;
    case scs::ICSR: return icsr();
    case scs::VTOR: return vtor_;
    case scs::AIRCR: return 0xFA050000u | nvic_.priority_group() << 8;
    case scs::SCR: return scr_;
    case scs::CCR: return ccr_;
    case scs::SHCSR: return shcsr();
    case scs::CFSR: return cfsr_;
    case scs::HFSR: return hfsr_;
    case scs::MMFAR: return mmfar_;
    case scs::BFAR: return bfar_;
    case scs::CPACR: return cpacr_;
    case scs::STIR: return 0;
    case scs::FPCCR: return fpccr_;
    case scs::FPCAR: return fpcar_;
    case scs::FPDSCR: return fpdscr_;
    default: break;
  }
  access = is_unmodelled(o) ? Access::Unmodelled : Access::NoRegister;
  return 0;
}

Access SystemControlSpace::write_word(std::uint32_t o, std::uint32_t v) {
  if (in_bank(o, scs::ISER) || in_bank(o, scs::ICER) || in_bank(o, scs::ISPR) || in_bank(o, scs::ICPR)) {
    const unsigned first = 16 + 32 * ((o & 0x7F) / 4);
    for (unsigned i = 0; i < 32 && first + i < Nvic::kExceptionCount; ++i) {
      if (!(v & (1u << i))) continue;
      const unsigned e = first + i;
      if (o < scs::ICER) nvic_.set_enabled(e, true);
      else if (o < scs::ISPR) nvic_.set_enabled(e, false);
      else if (o < scs::ICPR) nvic_.set_pending(e);
      else nvic_.clear_pending(e);
    }
    return Access::Ok;
  }
  if (in_bank(o, scs::IABR)) return Access::Ok;  // read-only
  switch (o) {
    case scs::ICSR:
      if (v & (1u << 31)) nvic_.set_pending(Nvic::kNmi);
      if (v & (1u << 28)) nvic_.set_pending(Nvic::kPendSv);
      if (v & (1u << 27)) nvic_.clear_pending(Nvic::kPendSv);
      if (v & (1u << 26)) nvic_.set_pending(Nvic::kSysTick);
      if (v & (1u << 25)) nvic_.clear_pending(Nvic::kSysTick);
      return Access::Ok;
    case scs::VTOR: vtor_ = v & 0xFFFFFC00u; return Access::Ok;
    case scs::AIRCR:
      if ((v >> 16) != 0x05FA) return Access::Ok;  // without the key the write is ignored
      nvic_.set_priority_group((v >> 8) & 7);
      if (v & (1u << 2)) return Access::Unmodelled;  // SYSRESETREQ: a reset is not modelled
      return Access::Ok;
    case scs::SCR: scr_ = v & 0x16; return Access::Ok;
    case scs::CCR: ccr_ = (v & 0x31B) | 0x200; return Access::Ok;
    case scs::SHCSR:
      nvic_.set_enabled(Nvic::kMemManage, v & (1u << 16));
      nvic_.set_enabled(Nvic::kBusFault, v & (1u << 17));
      nvic_.set_enabled(Nvic::kUsageFault, v & (1u << 18));
      return Access::Ok;
    case scs::CFSR: cfsr_ &= ~v; return Access::Ok;  // write 1 to clear
    case scs::HFSR: hfsr_ &= ~v; return Access::Ok;
    case scs::MMFAR: mmfar_ = v; return Access::Ok;
    case scs::BFAR: bfar_ = v; return Access::Ok;
    case scs::CPACR: cpacr_ = v & 0x00F00000u; return Access::Ok;  // only CP10 and CP11 exist
    case scs::STIR: nvic_.set_pending(16 + (v & 0x1FF)); return Access::Ok;
    case scs::FPCCR: fpccr_ = v & 0xC00001FBu; return Access::Ok;
    case scs::FPCAR: fpcar_ = v & ~7u; return Access::Ok;
    case scs::FPDSCR: fpdscr_ = v & 0x07C00000u; return Access::Ok;
    case scs::ICTR: case scs::CPUID: return Access::Ok;  // read-only
    default: break;
  }
  return is_unmodelled(o) ? Access::Unmodelled : Access::NoRegister;
}

Access SystemControlSpace::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  if (is_ipr(offset) || is_shpr(offset)) {  // byte-accessible priority registers
    value = 0;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t b = offset + i;
      const unsigned e = is_ipr(b) ? 16 + (b - scs::IPR) : 4 + (b - scs::SHPR1);
      if (e < Nvic::kExceptionCount) value |= static_cast<std::uint32_t>(nvic_.priority_byte(e)) << (8 * i);
    }
    return Access::Ok;
  }
  Access access;
  const std::uint32_t word = read_word(offset & ~3u, access);
  value = (word >> (8 * (offset & 3))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
  return access;
}

Access SystemControlSpace::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (is_ipr(offset) || is_shpr(offset)) {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t b = offset + i;
      const unsigned e = is_ipr(b) ? 16 + (b - scs::IPR) : 4 + (b - scs::SHPR1);
      if (e < Nvic::kExceptionCount) nvic_.set_priority(e, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return Access::Ok;
  }
  if (size != 4) return Access::NoRegister;  // the other registers are word-only
  return write_word(offset, value);
}

std::string SystemControlSpace::register_name(std::uint32_t o) const {
  char text[24];
  auto banked = [&](const char* stem, std::uint32_t first) {
    std::snprintf(text, sizeof text, "%s%u", stem, (o - first) / 4);
    return std::string(text);
  };
  if (in_bank(o, scs::ISER, 8)) return banked("EN", scs::ISER);
  if (in_bank(o, scs::ICER, 8)) return banked("DIS", scs::ICER);
  if (in_bank(o, scs::ISPR, 8)) return banked("PEND", scs::ISPR);
  if (in_bank(o, scs::ICPR, 8)) return banked("UNPEND", scs::ICPR);
  if (in_bank(o, scs::IABR, 8)) return banked("ACTIVE", scs::IABR);
  if (o >= scs::IPR && o < scs::IPR + 0xF0) return banked("PRI", scs::IPR);
  switch (o & ~3u) {
    case 0x008: return "ACTLR";
    case scs::ICTR: return "ICTR";
    case scs::STCTRL: return "STCTRL";
    case scs::STRELOAD: return "STRELOAD";
    case scs::STCURRENT: return "STCURRENT";
    case scs::STCALIB: return "STCALIB";
    case scs::CPUID: return "CPUID";
    case scs::ICSR: return "INTCTRL";
    case scs::VTOR: return "VTABLE";
    case scs::AIRCR: return "APINT";
    case scs::SCR: return "SYSCTRL";
    case scs::CCR: return "CFGCTRL";
    case scs::SHPR1: return "SYSPRI1";
    case scs::SHPR2: return "SYSPRI2";
    case scs::SHPR3: return "SYSPRI3";
    case scs::SHCSR: return "SYSHNDCTRL";
    case scs::CFSR: return "FAULTSTAT";
    case scs::HFSR: return "HFAULTSTAT";
    case scs::DFSR: return "DFSR";
    case scs::MMFAR: return "MMADDR";
    case scs::BFAR: return "FAULTADDR";
    case scs::AFSR: return "AFSR";
    case scs::CPACR: return "CPAC";
    case scs::STIR: return "SWTRIG";
    case scs::FPCCR: return "FPCC";
    case scs::FPCAR: return "FPCA";
    case scs::FPDSCR: return "FPDSC";
    default: break;
  }
  if (is_unmodelled(o)) return "core register";
  return "";
}

}  // namespace sonvel::sim
