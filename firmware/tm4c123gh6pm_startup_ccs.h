#pragma once
// Reset entry and the exception vector table at flash address 0.
#include <cstdint>

// One entry of the vector table: entry 0 is the initial stack pointer, every
// other one a handler address or 0.
union VectorEntry {
  void (*handler)();
  const void* stack_top;
};

inline constexpr unsigned kFlashVectorCount = 155;

extern "C" {
// Placed in .intvecs at address 0, where the processor reads it at reset.
extern const VectorEntry g_pfnVectors[kFlashVectorCount];
// Reset: a branch to the start routine _c_int00.
[[noreturn]] void ResetISR();
}
