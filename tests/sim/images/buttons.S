@ The LaunchPad's buttons on PF4 (SW1) and PF0 (SW2): setup_buttons(unlock)
@ gives both pins their pull-up and digital input, unlocking PF0 first when
@ `unlock` is not 0; read_buttons() returns GPIODATA for PF4 and PF0;
@ arm_sw1() counts SW1's presses (falling edges of PF4) in `presses` from
@ port F's interrupt.
    .include "common.inc"

    .equ GPIOF,    0x40025000

    .bss
    .global presses
presses:
    .space 4

function reset
idle:
    b idle

function setup_buttons
    ldr r3, =RCGCGPIO
    movs r4, #0x20
    str r4, [r3]
    ldr r3, =PRGPIO
1:  ldr r5, [r3]
    tst r5, r4
    beq 1b
    ldr r3, =GPIOF
    cbz r0, 2f
    ldr r4, =0x4C4F434B   @ the unlock key
    ldr r5, =0x520        @ GPIOLOCK
    str r4, [r3, r5]
    movs r4, #0x1F
    ldr r5, =0x524        @ GPIOCR
    str r4, [r3, r5]
2:  movs r4, #0x11
    ldr r5, =0x510        @ GPIOPUR
    str r4, [r3, r5]
    ldr r5, =0x51C        @ GPIODEN
    str r4, [r3, r5]
    bx lr

function read_buttons
    ldr r3, =GPIOF
    ldr r0, [r3, #0x44]   @ GPIODATA, address mask 0x11
    bx lr

function arm_sw1
    ldr r3, =GPIOF
    movs r4, #0x10
    ldr r5, =0x41C        @ GPIOICR: forget edges from before
    str r4, [r3, r5]
    ldr r5, =0x410        @ GPIOIM: PF4 (IS, IBE, IEV clear: falling edge)
    str r4, [r3, r5]
    ldr r3, =NVIC_EN0
    ldr r4, =(1 << 30)    @ port F is interrupt 30
    str r4, [r3]
    bx lr

function gpiof_handler
    ldr r3, =GPIOF
    movs r4, #0x10
    ldr r5, =0x41C
    str r4, [r3, r5]
    ldr r0, =presses
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .thumb_set handler_46, gpiof_handler

    .include "vectors.inc"
