#include "startup.hpp"

#include <cstdint>

#include "registers/scb.hpp"

// _c_int00 calls main (the application's entry) by its plain name from assembly.

namespace {

// The initialisation records that the memory layout places in .cinit.
struct CinitRecord {
  std::uint32_t kind;
  std::uint32_t* destination;
  std::uint32_t* destination_end;
  const std::uint32_t* source;  // copy records only
};
enum : std::uint32_t { kCinitCopy = 1, kCinitZero = 2 };

}  // namespace

// Region bounds, from the memory layout (linker script).
extern "C" {
extern std::uint32_t __data_start[], __data_end[];
extern const std::uint32_t __data_load[];
extern std::uint32_t __bss_start[], __bss_end[];
extern std::uint32_t __vtable_start[], __vtable_end[];
extern const CinitRecord __cinit_start[], __cinit_end[];
}

namespace {

// Address constants only, so the table is built by the linker: no code runs to
// make it, and nothing lands in .init_array.
__attribute__((section(".cinit"), used)) constinit const CinitRecord kCinitRecords[] = {
    {kCinitCopy, __data_start, __data_end, __data_load},
    {kCinitZero, __bss_start, __bss_end, nullptr},
    {kCinitZero, __vtable_start, __vtable_end, nullptr},
};

// Word by word through volatile pointers: the compiler may not turn these
// loops into library calls, and none is linked.
void copy_words(std::uint32_t* to, std::uint32_t* end, const std::uint32_t* from) {
  volatile std::uint32_t* p = to;
  const volatile std::uint32_t* q = from;
  while (p != end) *p++ = *q++;
}

void zero_words(std::uint32_t* to, std::uint32_t* end) {
  volatile std::uint32_t* p = to;
  while (p != end) *p++ = 0;
}

// A record of a kind this routine does not know means the memory layout and
// the start routine disagree; stop here, where a debugger shows why.
[[noreturn]] __attribute__((noinline)) void unknown_cinit_record() {
  for (;;) __asm volatile("");
}

}  // namespace

extern "C" void sonvel_run_cinit() {
  for (const CinitRecord* r = __cinit_start; r != __cinit_end; ++r) {
    switch (r->kind) {
      case kCinitCopy: copy_words(r->destination, r->destination_end, r->source); break;
      case kCinitZero: zero_words(r->destination, r->destination_end); break;
      default: unknown_cinit_record();
    }
  }
}

// In assembly, so that nothing (no compiler-chosen FP register use, no stack
// use before SP is set) can come before the CPACR write. Basic asm only, as a
// naked function requires; the constants are those of registers/scb.hpp.
static_assert(sonvel::reg::kCpacAddress == 0xE000ED88);
static_assert(sonvel::reg::kCpacFpuFullAccess == 0x00F00000);
__attribute__((naked, noreturn)) void _c_int00() {
  __asm volatile(
      // CPACR |= CP10/CP11 full access, then let it take effect.
      "movw r0, #0xED88\n"
      "movt r0, #0xE000\n"
      "ldr  r1, [r0]\n"
      "orr  r1, r1, #0x00F00000\n"
      "str  r1, [r0]\n"
      "dsb\n"
      "isb\n"
      // SP = (start of .stack + __STACK_SIZE) & ~7.
      "movw r0, #:lower16:__stack\n"
      "movt r0, #:upper16:__stack\n"
      "movw r1, #:lower16:__STACK_SIZE\n"
      "movt r1, #:upper16:__STACK_SIZE\n"
      "add  r0, r0, r1\n"
      "bic  r0, r0, #7\n"
      "mov  sp, r0\n"
      "bl   sonvel_run_cinit\n"
      // main's result is ignored.
      "bl   main\n"
      "movs r0, #1\n"
      "bl   exit\n");
}

__attribute__((naked, noreturn)) void exit(int /*status*/) {
  __asm volatile("1: b 1b\n");
}
