#pragma once
// The run-time start routine and exit. `_c_int00` is the image's entry point:
// the reset handler branches to it.

extern "C" {
// 1. full access to CP10/CP11 (the FPU) in CPACR, before any FP instruction;
// 2. SP = top of .stack aligned down to 8;
// 3. the .cinit records in order (copy .data, zero .bss, zero .vtable);
// 4. main(); 5. exit(1) if main returns.
[[noreturn]] void _c_int00();
// No exit hooks are registered, so none is run: loops for ever.
[[noreturn]] void exit(int status);
}
