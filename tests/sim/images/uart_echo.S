@ UART0 on PA0/PA1 echoes what it receives, from its interrupt: 9600 baud
@ from PIOSC, FIFOs on with the receive trigger at half (8 characters), the
@ receive and receive-timeout interrupts enabled. Out of reset it starts
@ echoing at once; tests on the harness call start_echo themselves.
    .include "common.inc"

    .equ GPIOA,    0x40004000
    .equ UART0,    0x4000C000

function reset
    bl start_echo
idle:
    b idle

function start_echo
    open_gpio_and_uart 0x01
    ldr r3, =GPIOA
    movs r4, #0x03
    ldr r5, =0x420        @ GPIOAFSEL: PA0, PA1
    str r4, [r3, r5]
    ldr r5, =0x51C        @ GPIODEN
    str r4, [r3, r5]
    ldr r5, =0x52C        @ GPIOPCTL: U0RX, U0TX
    movs r4, #0x11
    str r4, [r3, r5]
    ldr r3, =UART0
    movs r4, #104
    str r4, [r3, #0x24]
    movs r4, #11
    str r4, [r3, #0x28]
    movs r4, #0x70        @ 8N1, FIFOs enabled
    str r4, [r3, #0x2C]
    ldr r5, =0xFC8        @ UARTCC: PIOSC
    movs r4, #5
    str r4, [r3, r5]
    movs r4, #0x50        @ UARTIM: RTIM, RXIM
    str r4, [r3, #0x38]
    ldr r4, =0x301
    str r4, [r3, #0x30]
    ldr r3, =NVIC_EN0
    movs r4, #(1 << 5)    @ UART0 is interrupt 5
    str r4, [r3]
    bx lr

    uart0_echo_handler

    .include "vectors.inc"
