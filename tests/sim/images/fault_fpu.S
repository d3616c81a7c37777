@ A floating-point instruction while CPACR still denies CP10 and CP11.
    .include "common.inc"
    .include "fault.inc"
function reset
    movs r0, #1
    .global fp_instruction
fp_instruction:
    vmov s0, r0
    b reset
    fault_handler
    .include "vectors.inc"
