@ UART1 sends "OK" at 9600 baud from PIOSC with PB1 set up as given:
@ print_pb1(afsel, pctl, den) writes port B's GPIOAFSEL, GPIOPCTL, GPIODEN.
    .include "common.inc"

    .equ GPIOB,    0x40005000
    .equ UART1,    0x4000D000

function reset
idle:
    b idle

function print_pb1
    open_gpio_and_uart 0x02
    ldr r3, =GPIOB
    ldr r4, =0x420        @ GPIOAFSEL
    str r0, [r3, r4]
    ldr r4, =0x52C        @ GPIOPCTL
    str r1, [r3, r4]
    ldr r4, =0x51C        @ GPIODEN
    str r2, [r3, r4]
    ldr r3, =UART1
    movs r4, #104         @ 16 MHz / (16 * 9600) = 104 + 11/64
    str r4, [r3, #0x24]
    movs r4, #11
    str r4, [r3, #0x28]
    movs r4, #0x60        @ 8 data bits, no parity, one stop bit
    str r4, [r3, #0x2C]
    ldr r5, =0xFC8        @ UARTCC: PIOSC
    movs r4, #5
    str r4, [r3, r5]
    ldr r4, =0x301        @ RXE, TXE, UARTEN
    str r4, [r3, #0x30]
    movs r4, #'O'
    str r4, [r3]
    movs r4, #'K'
    str r4, [r3]
    bx lr

    .include "vectors.inc"
