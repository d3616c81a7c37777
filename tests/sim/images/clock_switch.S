@ A clock switch and a peripheral used at once, all in one block: RCC is
@ written (the clock changes at that store), then port F's run-mode gate is
@ opened, then port F's GPIODIR is read. A gate reports ready three system
@ clocks after the write that opens it, so the read succeeds when it starts
@ three clocks after the gate's store and faults when it starts two after.
@ Each function takes the new RCC (or RCC2) value in r0.
    .include "common.inc"

    .equ GPIOF_BASE, 0x40025000
    .equ GPIO_DIR,   0x400

function reset
idle:
    b idle

    @ Cycles from entry: three literal loads (2, then 1 each, pipelined) and a
    @ move (5), then the clock store at cycle 5, the gate store at 6 (a store
    @ with an immediate offset takes 1) and, after `pad` NOPs, the read.
    .macro switch_then_read name, pad, clock_register=SYSCTL_RCC
function \name
    ldr r1, =\clock_register
    ldr r2, =RCGCGPIO
    ldr r3, =GPIOF_BASE
    movs r4, #0x20
    str r0, [r1]
    str r4, [r2]
    .rept \pad
    nop
    .endr
    ldr r5, [r3, #GPIO_DIR]
    bx lr
    .ltorg
    .endm

    switch_then_read read_three_clocks_after_gate, 2
    switch_then_read read_two_clocks_after_gate, 1
    switch_then_read read_three_clocks_after_rcc2_gate, 2, 0x400FE070

function set_rcc
    ldr r1, =SYSCTL_RCC
    str r0, [r1]
    bx lr

    .include "vectors.inc"
