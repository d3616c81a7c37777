@ Loops that the simulator cannot skip, and one it can, for the benchmark.
@ Each is a function called with its count in r0; the cycle figures are the
@ Cortex-M4 timing table's (taken branch 2, load or store 2, the rest 1).
    .include "common.inc"

    .equ RCGCTIMER,   0x400FE604
    .equ TIMER0_BASE, 0x40030000
    .equ SCRATCH,     0x20001000

function reset
idle:
    b idle

@ Registers only: 5 cycles a turn.
function register_loop
1:  adds r1, r1, r0
    eors r2, r2, r1
    subs r0, #1
    bne 1b
    bx lr

@ A store to SRAM every turn: 6 cycles a turn.
function store_loop
    ldr r3, =SCRATCH
1:  str r1, [r3]
    adds r1, #1
    subs r0, #1
    bne 1b
    bx lr

@ Five stores of three sizes to SRAM every turn, 8 instructions.
function store_heavy_loop
    ldr r3, =SCRATCH
1:  str r1, [r3]
    str r2, [r3, #4]
    strh r1, [r3, #8]
    strb r2, [r3, #10]
    str r1, [r3, #12]
    adds r1, #1
    subs r0, #1
    bne 1b
    bx lr

@ Two branches on the count's low bits every turn, each way 4 instructions
@ to the join, so that a turn is 10 instructions in 5 or 6 short blocks.
function branchy_loop
1:  tst r0, #1
    beq 2f
    adds r1, r1, #3
    b 3f
2:  eors r1, r1, r0
    nop
3:  tst r0, #2
    bne 4f
    lsls r2, r1, #1
    b 5f
4:  subs r2, r1, #1
    nop
5:  subs r0, #1
    bne 1b
    bx lr

@ Waits until Timer0 (32-bit periodic, counting down from 0xFFFFFFFF) has
@ counted r0 ticks: 6 cycles a turn, each reading GPTMTAV.
function timer_poll
    ldr r2, =TIMER0_BASE
    ldr r3, [r2, #0x050]
1:  ldr r1, [r2, #0x050]
    subs r1, r3, r1
    cmp r1, r0
    blo 1b
    bx lr

@ Starts Timer0: gate, 32-bit periodic from 0xFFFFFFFF, enabled.
function timer_start
    poke RCGCTIMER, 1
    nop
    nop
    nop
    poke TIMER0_BASE + 0x00C, 0
    poke TIMER0_BASE + 0x000, 0
    poke TIMER0_BASE + 0x004, 2
    poke TIMER0_BASE + 0x028, 0xFFFFFFFF
    poke TIMER0_BASE + 0x00C, 1
    bx lr

@ Sends r0 bytes on UART1, polling UARTFR.TXFF before each: the FIFO fills,
@ then every byte waits for a frame to leave (1.04 ms at 9600 baud).
function uart_poll
    ldr r2, =UART1_BASE
    movs r3, #0x55
1:  ldr r1, [r2, #0x018]
    tst r1, #0x20
    bne 1b
    strb r3, [r2]
    subs r0, #1
    bne 1b
    bx lr

@ UART1 at 9600 baud from the 16 MHz system clock: IBRD 104, FBRD 11, 8N1 with FIFOs.
function uart_start
    uart1_start_9600
    bx lr

    .ltorg
    .include "vectors.inc"
