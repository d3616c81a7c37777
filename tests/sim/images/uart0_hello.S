@ Sends "UART0: debug port\r\n" on UART0 (TX on PA1, the LaunchPad's debug
@ USB serial port) at 9600 baud 8N1 from the 16 MHz internal oscillator that
@ runs the chip after reset, then waits for ever.
    .include "common.inc"
    .equ SYSCTL_RCGCGPIO, 0x400FE608
    .equ SYSCTL_RCGCUART, 0x400FE618
    .equ SYSCTL_PRGPIO,   0x400FEA08
    .equ SYSCTL_PRUART,   0x400FEA18
    .equ GPIOA_AFSEL,     0x40004420
    .equ GPIOA_DEN,       0x4000451C
    .equ GPIOA_PCTL,      0x4000452C
    .equ UART0_DR,        0x4000C000
    .equ UART0_FR,        0x4000C018
    .equ UART0_IBRD,      0x4000C024
    .equ UART0_FBRD,      0x4000C028
    .equ UART0_LCRH,      0x4000C02C
    .equ UART0_CTL,       0x4000C030
function reset
    poke SYSCTL_RCGCGPIO, 0x01
    poke SYSCTL_RCGCUART, 0x01
    ldr r0, =SYSCTL_PRGPIO
1:  ldr r1, [r0]
    tst r1, #1
    beq 1b
    ldr r0, =SYSCTL_PRUART
2:  ldr r1, [r0]
    tst r1, #1
    beq 2b
    poke GPIOA_AFSEL, 0x03      @ PA0 and PA1 to their peripheral
    poke GPIOA_PCTL, 0x11       @ ... which is UART0 (U0RX, U0TX)
    poke GPIOA_DEN, 0x03
    poke UART0_CTL, 0
    poke UART0_IBRD, 104        @ 16 MHz / (16 x 9600) = 104 + 11/64
    poke UART0_FBRD, 11
    poke UART0_LCRH, 0x70       @ 8 bits, FIFOs on
    poke UART0_CTL, 0x301       @ UARTEN, TXE, RXE
    ldr r0, =message
    ldr r2, =UART0_DR
    ldr r3, =UART0_FR
3:  ldrb r1, [r0], #1
    cbz r1, 5f
4:  ldr r4, [r3]
    tst r4, #0x20               @ TXFF: wait for room in the FIFO
    bne 4b
    str r1, [r2]
    b 3b
5:
    .global done
done:
    b done
    .section .rodata
message:
    .asciz "UART0: debug port\r\n"
    .include "vectors.inc"
