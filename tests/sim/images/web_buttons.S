@ The LaunchPad's buttons lighting its RGB LED: SW1 (PF4) and SW2 (PF0) read
@ with their pull-ups (PF0 unlocked first), the LED on PF1 (red), PF2 (blue)
@ and PF3 (green). Released: red; SW1 held: green; SW2 held: blue; both: cyan.
@ Polled for ever from the 16 MHz internal oscillator that runs after reset.
    .include "common.inc"
    .equ GPIOF,       0x40025000
    .equ GPIO_DATA,   0x3FC      @ GPIODATA with every address-mask bit set
    .equ GPIO_LEDS,   0x038      @ GPIODATA masked to PF1-PF3 (bits 1-3 of the address mask)
    .equ GPIO_DIR,    0x400
    .equ GPIO_PUR,    0x510
    .equ GPIO_DEN,    0x51C
    .equ GPIO_LOCK,   0x520
    .equ GPIO_CR,     0x524
function reset
    ldr r3, =RCGCGPIO
    movs r4, #0x20
    str r4, [r3]
    ldr r3, =PRGPIO
1:  ldr r5, [r3]
    tst r5, r4
    beq 1b
    ldr r0, =GPIOF
    ldr r1, =0x4C4F434B          @ the unlock key, for PF0's commit bit
    ldr r2, =GPIO_LOCK
    str r1, [r0, r2]
    movs r1, #0x1F
    ldr r2, =GPIO_CR
    str r1, [r0, r2]
    movs r1, #0x0E               @ PF1-PF3 outputs
    ldr r2, =GPIO_DIR
    str r1, [r0, r2]
    movs r1, #0x11               @ pull-ups on PF4 and PF0
    ldr r2, =GPIO_PUR
    str r1, [r0, r2]
    movs r1, #0x1F
    ldr r2, =GPIO_DEN
    str r1, [r0, r2]
    ldr r2, =GPIO_DATA
poll:
    ldr r1, [r0, r2]
    movs r3, #0
    tst r1, #0x10                @ SW1 pressed reads low
    it eq
    orreq r3, r3, #0x08          @ green
    tst r1, #0x01                @ SW2 pressed reads low
    it eq
    orreq r3, r3, #0x04          @ blue
    cmp r3, #0
    it eq
    moveq r3, #0x02              @ neither: red
    str r3, [r0, #GPIO_LEDS]
    b poll
    .include "vectors.inc"
