@ Functions the debug-unit tests call through the harness: plain word reads
@ and writes (the ROM table, identification and debug registers), the DWT's
@ cycle counter around a sequence of known cost, its exception counter
@ around one interrupt, and output through the ITM's stimulus ports.
    .include "common.inc"

    .equ ITM_STIM0,  0xE0000000
    .equ ITM_STIM1,  0xE0000004
    .equ ITM_TER,    0xE0000E00
    .equ ITM_TCR,    0xE0000E80
    .equ ITM_LAR,    0xE0000FB0
    .equ DWT_CTRL,   0xE0001000
    .equ DWT_CYCCNT, 0xE0001004
    .equ DWT_EXCCNT, 0xE000100C
    .equ DWT_SLEEPCNT, 0xE0001010
    .equ SYSTICK_RELOAD, 0xE000E014
    .equ SYSTICK_CURRENT, 0xE000E018
    .equ DEMCR,      0xE000EDFC
    .equ TRCENA,     0x01000000

function reset
idle:
    b idle

@ r0 = *r0
function read_word
    ldr r0, [r0]
    bx lr

@ *r0 = r1
function write_word
    str r1, [r0]
    bx lr

@ DEMCR = r0, DWT_CTRL = r1; returns CYCCNT read after `ldr; 5 x nop; muls`
@ minus CYCCNT read before it: the reads are 8 cycles apart.
function cyccnt_delta
    ldr r2, =DEMCR
    str r0, [r2]
    ldr r2, =DWT_CTRL
    str r1, [r2]
    ldr r2, =DWT_CYCCNT
    .global cyccnt_first_read
cyccnt_first_read:
    ldr r3, [r2]
    nop
    nop
    nop
    nop
    nop
    muls r1, r1, r1
    ldr r0, [r2]
    subs r0, r0, r3
    bx lr

@ With TRCENA and EXCEVTENA: returns how far EXCCNT moves over IRQ 0 taken
@ and returned from (its handler returns at once).
function exccnt_over_irq
    poke DEMCR, TRCENA
    poke DWT_CTRL, 0x00040000
    ldr r2, =DWT_EXCCNT
    ldr r3, [r2]
    poke NVIC_EN0, 1
    poke NVIC_PEND0, 1
    dsb
    isb
    ldr r0, [r2]
    subs r0, r0, r3
    and r0, r0, #0xFF
    bx lr

function handler_16
    bx lr

@ With TRCENA, CYCCNTENA and SLEEPEVTENA: sleeps in WFI until SysTick (reload
@ 1000, the processor clock) interrupts. Returns the CYCCNT delta between two
@ reads in r0 and the SLEEPCNT delta (8 bits) in r1, as r0 << 8 | r1. Awake
@ between the reads: ldr 2, ldr 1 (pipelined), ldr 1, ldr 1 (pipelined
@ literals), str 1, wfi 1; SysTick entry 12, its handler 6, return 10: 35.
function sleepcnt_over_wfi
    push {r4-r7, lr}
    poke DEMCR, TRCENA
    poke DWT_CTRL, 0x00080001
    poke SYSTICK_RELOAD, 1000
    poke SYSTICK_CURRENT, 0
    ldr r2, =DWT_CYCCNT
    ldr r4, =DWT_SLEEPCNT
    dsb
    ldr r3, [r2]
    ldr r5, [r4]
    poke SYSTICK_CTRL, 7
    wfi
    ldr r0, [r2]
    ldr r1, [r4]
    subs r0, r0, r3
    subs r1, r1, r5
    and r1, r1, #0xFF
    orr r0, r1, r0, lsl #8
    pop {r4-r7, pc}

@ SysTick: stops the timer (ldr 2, ldr 1, str 1; bx lr 2: 6 cycles).
function handler_15
    poke SYSTICK_CTRL, 0
    bx lr

@ With TRCENA, unlocks the ITM when r0 is not 0, sets TCR.ITMENA and TER to
@ ports 0 and 2, and writes: "hi" as bytes to port 0, the halfword 0x4B4F
@ ("OK") to port 0, the word 0x0A0D2121 ("!!\r\n") to port 0, a byte to
@ port 1 (not enabled) and a byte 'x' to port 2. Returns what a read of
@ port 0 shows.
function itm_write
    poke DEMCR, TRCENA
    cbz r0, 1f
    poke ITM_LAR, 0xC5ACCE55
1:  poke ITM_TCR, 1
    poke ITM_TER, 5
    ldr r2, =ITM_STIM0
    movs r1, #'h'
    strb r1, [r2]
    movs r1, #'i'
    strb r1, [r2]
    ldr r1, =0x4B4F
    strh r1, [r2]
    ldr r1, =0x0A0D2121
    str r1, [r2]
    movs r1, #'-'
    strb r1, [r2, #4]
    movs r1, #'x'
    strb r1, [r2, #8]
    ldr r0, [r2]
    bx lr

    .include "vectors.inc"
