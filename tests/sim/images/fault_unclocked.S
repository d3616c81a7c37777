@ Reads Timer0 before its clock is enabled: a bus fault, taken as HardFault.
    .include "common.inc"
function reset
    ldr r0, =TIMER0_CFG
    .global unclocked_read
unclocked_read:
    ldr r1, [r0]
    b reset
function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
    .include "vectors.inc"
