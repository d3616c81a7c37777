#include "interrupt.hpp"

#include "registers/nvic.hpp"
#include "registers/scb.hpp"

using namespace sonvel::reg;

alignas(1024) __attribute__((section(".vtable"))) void (*g_pfnRAMVectors[kVectorCount])();

namespace {

constexpr std::uint32_t kFirstPeripheralVector = 16;

std::uint32_t fault_enable_bit(std::uint32_t interrupt) {
  switch (interrupt) {
    case FAULT_MPU: return kSyshndctrlMem;
    case FAULT_BUS: return kSyshndctrlBus;
    case FAULT_USAGE: return kSyshndctrlUsage;
    default: return 0;
  }
}

}  // namespace

// EN and DIS are write-1-to-set / write-1-to-clear: writing one bit changes
// only that interrupt.
void IntEnable(std::uint32_t interrupt) {
  if (interrupt >= kFirstPeripheralVector) {
    const std::uint32_t n = interrupt - kFirstPeripheralVector;
    nvic().EN[n / 32] = 1u << (n % 32);
  } else if (interrupt == FAULT_SYSTICK) {
    nvic().STCTRL = nvic().STCTRL | kStctrlInten;
  } else if (const std::uint32_t bit = fault_enable_bit(interrupt); bit != 0) {
    scb().SYSHNDCTRL = scb().SYSHNDCTRL | bit;
  }
}

void IntDisable(std::uint32_t interrupt) {
  if (interrupt >= kFirstPeripheralVector) {
    const std::uint32_t n = interrupt - kFirstPeripheralVector;
    nvic().DIS[n / 32] = 1u << (n % 32);
  } else if (interrupt == FAULT_SYSTICK) {
    nvic().STCTRL = nvic().STCTRL & ~kStctrlInten;
  } else if (const std::uint32_t bit = fault_enable_bit(interrupt); bit != 0) {
    scb().SYSHNDCTRL = scb().SYSHNDCTRL & ~bit;
  }
}

void IntMasterEnable() { __asm volatile("cpsie i" ::: "memory"); }

void IntMasterDisable() { __asm volatile("cpsid i" ::: "memory"); }

void IntRegister(std::uint32_t interrupt, void (*handler)()) {
  const auto ram_table = reinterpret_cast<std::uint32_t>(&g_pfnRAMVectors[0]);
  if (scb().VTABLE != ram_table) {
    // Entry by entry through volatile pointers: the source may be the flash
    // table at address 0, and a library copy routine is not linked.
    const auto* source = reinterpret_cast<const volatile std::uint32_t*>(scb().VTABLE);
    auto* target = reinterpret_cast<volatile std::uint32_t*>(ram_table);
    for (unsigned i = 0; i < kVectorCount; ++i) target[i] = source[i];
    scb().VTABLE = ram_table;
    // The next exception must fetch its vector from the new table.
    __asm volatile("dsb\n isb" ::: "memory");
  }
  g_pfnRAMVectors[interrupt] = handler;
}
