@ For the debugger's tests: SysTick interrupts every 200 cycles while the
@ main loop counts its turns. The handler's last store is to `ticks`, right
@ before its return. `pattern` has bits 0, 2, 5 and 7 set, for reads of its
@ bit-band alias.
    .include "common.inc"

    .equ ST_RELOAD,  0xE000E014
    .equ ST_CURRENT, 0xE000E018

    .data
    .global pattern
pattern:
    .word 0x000000A5

    .bss
    .global ticks
ticks:
    .space 4
    .global turns
turns:
    .space 4

function reset
    poke ST_RELOAD, 199       @ a period of 200 cycles
    poke ST_CURRENT, 0
    poke SYSTICK_CTRL, 7      @ ENABLE, TICKINT, the processor clock
    ldr r0, =turns
    movs r4, #0
count:
    adds r4, #1
    str r4, [r0]
    b count

function systick_handler
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    .global handler_return
handler_return:
    bx lr
    .thumb_set handler_15, systick_handler

    .include "vectors.inc"
