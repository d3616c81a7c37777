@ Reads ADC0, a peripheral of the chip that the board does not have.
    .include "common.inc"
function reset
    ldr r0, =0x40038000
    .global adc_read
adc_read:
    ldr r1, [r0]
    b reset
function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
    .include "vectors.inc"
