@ Port F reached through the aperture GPIOHBCTL selects: light_pf1(base)
@ makes PF1 a high output through the port's window at `base`.
    .include "common.inc"

    .equ GPIOHBCTL, 0x400FE06C

function reset
idle:
    b idle

function enable_port_f
    ldr r0, =RCGCGPIO
    movs r1, #0x20
    str r1, [r0]
    ldr r0, =PRGPIO
1:  ldr r2, [r0]
    tst r2, r1
    beq 1b
    bx lr

function set_hbctl
    ldr r1, =GPIOHBCTL
    str r0, [r1]
    bx lr

function light_pf1
    movs r1, #0x02
    ldr r2, =0x400        @ GPIODIR
    str r1, [r0, r2]
    ldr r2, =0x51C        @ GPIODEN
    str r1, [r0, r2]
    str r1, [r0, #0x008]  @ GPIODATA, address mask 0x02
    bx lr

    .include "vectors.inc"
