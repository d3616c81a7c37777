@ Moves the stack pointer into flash, onto words of the image, and calls SVC:
@ the exception frame would land on those words. Reset runs it with the
@ BusFault disabled (it escalates to HardFault); stack_in_flash_bus_fault
@ first enables the BusFault (SHCSR.BUSFAULTENA), which has handler_5.
    .include "common.inc"
    .equ SCB_SHCSR, 0xE000ED24

function reset
    b stack_in_flash

function stack_in_flash_bus_fault
    poke SCB_SHCSR, 0x20000
function stack_in_flash
    ldr r0, =flash_stack_top
    mov sp, r0
    .global stacking_svc
stacking_svc:
    svc #0
    b reset

function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
function BusFaultISR
    b BusFaultISR
    .thumb_set handler_5, BusFaultISR

    .text
    .balign 8
    .global flash_words
flash_words:
    .rept 26
    .word 0x5AFE5AFE
    .endr
flash_stack_top:

    .include "vectors.inc"
