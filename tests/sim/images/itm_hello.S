@ Prints "hello, SWO" through ITM stimulus port 0 as printf over SWO does:
@ only when a probe has enabled the ITM and port 0, each byte after the
@ port shows FIFOREADY; then a byte to port 1, which the probe did not enable.
    .include "common.inc"

    .equ ITM_STIM0, 0xE0000000
    .equ ITM_TER,   0xE0000E00
    .equ ITM_TCR,   0xE0000E80

function reset
    ldr r0, =ITM_TCR
    ldr r1, [r0]
    tst r1, #1            @ ITMENA
    beq done
    ldr r0, =ITM_TER
    ldr r1, [r0]
    tst r1, #1            @ port 0
    beq done
    ldr r2, =ITM_STIM0
    ldr r3, =text
next:
    ldrb r1, [r3], #1
    cbz r1, last
ready:
    ldr r0, [r2]          @ FIFOREADY
    cmp r0, #0
    beq ready
    strb r1, [r2]
    b next
last:
    movs r1, #'!'
    strb r1, [r2, #4]     @ port 1
    .global done
done:
    b done

    .section .rodata
text:
    .asciz "hello, SWO\n"

    .include "vectors.inc"
