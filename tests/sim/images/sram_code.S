@ Code that the program itself puts in SRAM and rewrites there.
@ sram_install copies `movs r0, #1; nop; nop; nop; bx lr` to sram_code;
@ sram_rewrite stores `movs r0, #2; bx lr` over its first two halfwords.
    .include "common.inc"

function reset
    b reset

function sram_install
    ldr r0, =sram_template
    ldr r1, =sram_code
    movs r2, #5
1:  ldrh r3, [r0], #2
    strh r3, [r1], #2
    subs r2, #1
    bne 1b
    bx lr

function sram_rewrite
    ldr r1, =sram_code
    ldr r3, =0x2002    @ movs r0, #2
    strh r3, [r1]
    ldr r3, =0x4770    @ bx lr
    strh r3, [r1, #2]
    bx lr

    .ltorg
    .section .rodata
    .balign 2
sram_template:
    .hword 0x2001, 0xBF00, 0xBF00, 0xBF00, 0x4770

    .bss
    .balign 4
    .global sram_code
sram_code:
    .space 16

    .include "vectors.inc"
