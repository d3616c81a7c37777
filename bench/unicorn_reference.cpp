#include "unicorn_reference.hpp"

#include <unicorn/unicorn.h>

#include "sonvel/sim/chip.hpp"

#include <stdexcept>
#include <vector>

namespace sonvel::bench {

// The peripheral region's stand-in: GPTMTAV counts down 6 ticks a read (the
// polling loop's turn), UARTFR shows TXFF for 3,333 reads after each UARTDR
// write, about a 9600-baud frame of that loop at 16 MHz. Everything else reads 0.
struct UnicornReference::Engine {
  uc_engine* uc = nullptr;
  std::uint32_t timer_count = 0xFFFFFFFF;
  std::uint32_t uart_busy_reads = 0;
  std::uint64_t reads = 0;
};

namespace {

constexpr std::uint32_t kReturn = 0x1FFF0000;  // `b .` page, where calls return

void empty_block_hook(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

std::uint64_t peripheral_read(uc_engine*, std::uint64_t offset, unsigned, void* user) {
  auto* e = static_cast<UnicornReference::Engine*>(user);
  ++e->reads;
  if (offset == 0x30050) return e->timer_count -= 6;  // TIMER0 GPTMTAV
  if (offset == 0xD018) {                              // UART1 UARTFR
    if (e->uart_busy_reads == 0) return 0;
    --e->uart_busy_reads;
    return 0x20;
  }
  return 0;
}

void peripheral_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t, void* user) {
  auto* e = static_cast<UnicornReference::Engine*>(user);
  if (offset == 0xD000) e->uart_busy_reads = 3333;  // UART1 UARTDR
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace

UnicornReference::UnicornReference(const sim::ElfImage& image) : engine_(std::make_unique<Engine>()) {
  uc_engine*& uc = engine_->uc;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");  // the Cortex-M4, as the board opens it
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
  check(uc_mem_map(uc, sim::chip::kFlash.base, sim::chip::kFlash.size, UC_PROT_READ | UC_PROT_EXEC), "flash");
  check(uc_mem_map(uc, sim::chip::kSram.base, sim::chip::kSram.size, UC_PROT_ALL), "sram");
  check(uc_mem_map(uc, kReturn, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "return page");
  const std::uint16_t loop = 0xE7FE;
  check(uc_mem_write(uc, kReturn, &loop, 2), "return page");
  check(uc_mmio_map(uc, sim::chip::kPeripherals.base, sim::chip::kPeripherals.size, peripheral_read, engine_.get(), peripheral_write, engine_.get()),
        "peripherals");
  for (const auto& s : image.segments())
    if (!s.bytes.empty()) check(uc_mem_write(uc, s.address, s.bytes.data(), s.bytes.size()), "load");
  uc_hook hook;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(empty_block_hook), nullptr, 1, 0),
        "block hook");
}

UnicornReference::~UnicornReference() { uc_close(engine_->uc); }

std::uint64_t UnicornReference::call(std::uint32_t function, std::uint32_t arg) {
  uc_engine* uc = engine_->uc;
  const std::uint32_t sp = sim::chip::kSram.base + sim::chip::kSram.size, lr = kReturn | 1;
  uc_reg_write(uc, UC_ARM_REG_R0, &arg);
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  engine_->reads = 0;
  check(uc_emu_start(uc, function | 1, kReturn, 0, 0), "run");
  return engine_->reads;
}

}  // namespace sonvel::bench
