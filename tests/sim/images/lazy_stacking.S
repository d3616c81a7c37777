@ Exception entry and return with the FP context: the thread runs an FP
@ instruction or not (CONTROL.FPCA), FPCCR has lazy stacking on or off, and
@ IRQ 0 (no FP instruction; it keeps what FPCCR shows) or IRQ 1 (an FP
@ instruction first) is taken.
    .include "common.inc"

    .equ FPCCR, 0xE000EF34

    .bss
    .balign 4
    .global fpccr_in_handler
fpccr_in_handler: .space 4

    idle_reset_and_enable_fpu

@ r0 = FPCCR, r1 = the IRQ's bit in EN0 and PEND0, r2 = 0: no FP instruction
@ in the thread before the interrupt.
function lazy_test
    push {r4, lr}
    ldr r3, =FPCCR
    str r0, [r3]
    cbz r2, 1f
    vmov s2, r1
1:  ldr r3, =NVIC_EN0
    str r1, [r3]
    ldr r3, =NVIC_PEND0
    str r1, [r3]
    dsb
    isb
    mrs r3, control
    bic r3, r3, #4      @ FPCA off again for the next case
    msr control, r3
    isb
    pop {r4, pc}

@ IRQ 0: no FP instruction; 8 cycles (ldr 2, ldr 2: its address was just
@ loaded, ldr 1: pipelined, str 1, bx lr 2).
function handler_16
    ldr r0, =FPCCR
    ldr r1, [r0]
    ldr r2, =fpccr_in_handler
    str r1, [r2]
    bx lr

@ IRQ 1: an FP instruction first; 3 cycles (vadd 1, bx lr 2).
function handler_17
    vadd.f32 s1, s1, s1
    bx lr

    .include "vectors.inc"
