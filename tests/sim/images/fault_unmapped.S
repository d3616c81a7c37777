@ Reads an address where the chip has no memory.
    .include "common.inc"
function reset
    ldr r0, =0x30000000
    .global unmapped_read
unmapped_read:
    ldr r1, [r0]
    b reset
function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
    .include "vectors.inc"
