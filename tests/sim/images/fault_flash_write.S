@ Writes to flash, which the program can only read.
    .include "common.inc"
    .include "fault.inc"
function reset
    ldr r0, =0x00001000
    movs r1, #1
    .global flash_write
flash_write:
    str r1, [r0]
    b reset
    fault_handler
    .include "vectors.inc"
