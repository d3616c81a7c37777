/*
 * Drives the general-purpose timer blocks through their memory-mapped registers, with each call
 * taking the block's base address and keeping no state of its own. Configuring a block stops both
 * halves and leaves them stopped, so the load value is set and the timer enabled afterwards. An
 * interrupt needs both its source unmasked in the block and its handler registered, which also
 * enables it in the interrupt controller.
 */
#include "timer.hpp"

#include "interrupt.hpp"
#include "registers/timer.hpp"

using namespace sonvel::reg;

namespace {

constexpr std::uint32_t kTimerAInterrupts[kTimerCount] = {INT_TIMER0A, INT_TIMER1A, INT_TIMER2A,
                                                          INT_TIMER3A, INT_TIMER4A, INT_TIMER5A};
constexpr std::uint32_t kTimerBInterrupts[kTimerCount] = {INT_TIMER0B, INT_TIMER1B, INT_TIMER2B,
                                                          INT_TIMER3B, INT_TIMER4B, INT_TIMER5B};

// The selector doubles as a mask: its bits 0 and 8 line up with TAEN and TBEN, and its other bits
// are dropped.
constexpr std::uint32_t enable_bits(std::uint32_t timer) { return timer & (kGptmCtlTaen | kGptmCtlTben); }

}  // namespace

void TimerConfigure(std::uint32_t base, std::uint32_t config) {
  TimerRegs& regs = sonvel::reg::timer(base);
  // The mode may change only while the timers are stopped.
  regs.GPTMCTL = regs.GPTMCTL & ~(kGptmCtlTaen | kGptmCtlTben);
  // The top byte goes to GPTMCFG, bits 4:0 to timer A and bits 12:8 to timer B: 0x04000A02 gives
  // width 4, A mode 0x02, B mode 0x0A.
  const std::uint32_t width = config >> 24;
  regs.GPTMCFG = width;
  regs.GPTMTAMR = config & kGptmTnmrConfigFields;
  // Timer B exists as a separate timer only when the timer is split.
  if (width != 0) regs.GPTMTBMR = (config >> 8) & kGptmTnmrConfigFields;
}

void TimerLoadSet(std::uint32_t base, std::uint32_t timer, std::uint32_t value) {
  TimerRegs& regs = sonvel::reg::timer(base);
  if ((timer & TIMER_A) != 0) regs.GPTMTAILR = value;
  if ((timer & TIMER_B) != 0) regs.GPTMTBILR = value;
}

void TimerEnable(std::uint32_t base, std::uint32_t timer) {
  TimerRegs& regs = sonvel::reg::timer(base);
  regs.GPTMCTL = regs.GPTMCTL | enable_bits(timer);
}

void TimerDisable(std::uint32_t base, std::uint32_t timer) {
  TimerRegs& regs = sonvel::reg::timer(base);
  regs.GPTMCTL = regs.GPTMCTL & ~enable_bits(timer);
}

void TimerIntEnable(std::uint32_t base, std::uint32_t sources) {
  TimerRegs& regs = sonvel::reg::timer(base);
  regs.GPTMIMR = regs.GPTMIMR | sources;
}

void TimerIntDisable(std::uint32_t base, std::uint32_t sources) {
  TimerRegs& regs = sonvel::reg::timer(base);
  regs.GPTMIMR = regs.GPTMIMR & ~sources;
}

// GPTMICR is write-1-to-clear: writing the sources clears exactly those.
void TimerIntClear(std::uint32_t base, std::uint32_t sources) { sonvel::reg::timer(base).GPTMICR = sources; }

std::uint32_t TimerValueGet(std::uint32_t base, std::uint32_t timer) {
  const TimerRegs& regs = sonvel::reg::timer(base);
  // Only an exact TIMER_B reads B; a selector naming both halves reads A.
  return timer == TIMER_B ? regs.GPTMTBV : regs.GPTMTAV;
}

void TimerIntRegister(std::uint32_t base, std::uint32_t timer, void (*handler)()) {
  // A base below timer 0 wraps to a huge unsigned index, so the single upper check rejects it too;
  // 0x40032000 gives 2.
  const std::uint32_t index = (base - kTimer0Base) / kTimerStride;
  if (index >= kTimerCount) return;  // not a 16/32-bit timer of this device
  if ((timer & TIMER_A) != 0) {
    // The handler goes in before the enable, so an already pending interrupt finds it.
    IntRegister(kTimerAInterrupts[index], handler);
    IntEnable(kTimerAInterrupts[index]);
  }
  if ((timer & TIMER_B) != 0) {
    IntRegister(kTimerBInterrupts[index], handler);
    IntEnable(kTimerBInterrupts[index]);
  }
}
