@ UART1 sent to by polling UARTFR.TXFF, a poll with a count, and a delay loop, for the timing of
@ loops the simulator skips: their cycles must be those of running them.
    .include "common.inc"


function reset
idle:
    b idle

@ UART1 at 9600 baud from the 16 MHz clock: IBRD 104, FBRD 11, 8N1, FIFOs on.
function uart_start
    uart1_start_9600
    bx lr

@ Sends r0 bytes of 0x55, each after UARTFR shows room (TXFF clear).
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

@ Waits for UARTRIS.RXRIS (bit 4), which nothing sets here, at most r0 polls.
function counted_poll
    ldr r2, =UART1_BASE
1:  ldr r1, [r2, #0x03C]
    lsls r1, r1, #27
    bmi 2f
    subs r0, #1
    bne 1b
2:  bx lr

function delay
    subs r0, #1
    bne delay
    bx lr

    .ltorg
    .include "vectors.inc"
