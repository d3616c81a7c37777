@ A floating-point instruction while CPACR still denies CP10 and CP11.
    .include "common.inc"
function reset
    movs r0, #1
    .global fp_instruction
fp_instruction:
    vmov s0, r0
    b reset
function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
    .include "vectors.inc"
