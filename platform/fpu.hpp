#pragma once
// Floating-point unit: lazy stacking of its context on exception entry.

// On exception entry space for the FP registers is reserved on the stack, and
// they are saved only if the handler itself uses the FPU.
void FPULazyStackingEnable();
