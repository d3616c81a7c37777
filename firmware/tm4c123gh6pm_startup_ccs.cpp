#include "tm4c123gh6pm_startup_ccs.h"

// Top of the 512-byte stack, from the memory layout.
extern "C" const std::uint32_t __STACK_TOP;

// Three distinct endless loops, one per cause, so a debugger (or a look at the
// PC) tells which exception stopped the firmware. None reads or clears the
// cause and none returns: only a reset leaves them. no_icf keeps the compiler
// from merging the identical bodies into one function.
__attribute__((naked, no_icf, used)) static void NmiSR() { __asm volatile("1: b 1b\n"); }
__attribute__((naked, no_icf, used)) static void FaultISR() { __asm volatile("1: b 1b\n"); }
__attribute__((naked, no_icf, used)) static void IntDefaultHandler() { __asm volatile("1: b 1b\n"); }

// A branch, not a call, to the start routine: nothing returns here.
__attribute__((naked)) void ResetISR() { __asm volatile("b _c_int00\n"); }

namespace {

constexpr VectorEntry kDefault{IntDefaultHandler};
constexpr VectorEntry kNone{nullptr};  // the chip implements no interrupt here

}  // namespace

// Positions are vector numbers: 16 + the interrupt number of the NVIC.
__attribute__((section(".intvecs"), used)) constinit const VectorEntry g_pfnVectors[kFlashVectorCount] = {
    {.stack_top = &__STACK_TOP},  // 0: initial main stack pointer
    {ResetISR},                   // 1: reset
    {NmiSR},                      // 2: non-maskable interrupt
    {FaultISR},                   // 3: hard fault
    kDefault,                     // 4: memory management fault
    kDefault,                     // 5: bus fault
    kDefault,                     // 6: usage fault
    kNone, kNone, kNone, kNone,   // 7-10: reserved
    kDefault,                     // 11: SVCall
    kDefault,                     // 12: debug monitor
    kNone,                        // 13: reserved
    kDefault,                     // 14: PendSV
    kDefault,                     // 15: SysTick
    // 16-23: interrupts 0-7 (17 GPIO port B: installed at run time in the RAM copy)
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 24-31: interrupts 8-15
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 32-39: interrupts 16-23 (35 Timer0A: installed at run time in the RAM copy)
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 40-47: interrupts 24-31
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 48-55: interrupts 32-39
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 56-63: interrupts 40-47
    kDefault, kNone, kNone, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 64-71: interrupts 48-55
    kDefault, kDefault, kDefault, kDefault, kNone, kNone, kDefault, kDefault,
    // 72-79: interrupts 56-63
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 80-87: interrupts 64-71
    kNone, kNone, kNone, kNone, kDefault, kDefault, kDefault, kDefault,
    // 88-95: interrupts 72-79
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    // 96-103: interrupts 80-87
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    // 104-111: interrupts 88-95
    kNone, kNone, kNone, kNone, kDefault, kDefault, kDefault, kDefault,
    // 112-119: interrupts 96-103
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 120-127: interrupts 104-111
    kDefault, kDefault, kDefault, kNone, kNone, kDefault, kDefault, kDefault,
    // 128-135: interrupts 112-119
    kDefault, kDefault, kNone, kNone, kDefault, kDefault, kDefault, kDefault,
    // 136-143: interrupts 120-127
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 144-151: interrupts 128-135
    kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault, kDefault,
    // 152-154: interrupts 136-138
    kDefault, kDefault, kDefault,
};
