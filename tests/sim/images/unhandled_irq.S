@ Enables and pends IRQ 15, whose vector is the default handler.
    .include "common.inc"
function reset
    poke NVIC_EN0, 0x8000
    cpsie i
    .global pend_irq15
pend_irq15:
    poke NVIC_PEND0, 0x8000
    b reset
    .include "vectors.inc"
