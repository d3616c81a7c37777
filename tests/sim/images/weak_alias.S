@ Pends IRQ 15, whose vector is a weak global alias (ssi0_isr) of a local
@ default handler, as vector tables with overridable handler names have it:
@ the stop names the handler itself, not the alias.
    .include "common.inc"
function reset
    poke NVIC_EN0, 0x8000
    cpsie i
    poke NVIC_PEND0, 0x8000
    b reset

    .text
    .thumb_func
    .type IntDefaultHandler, %function
IntDefaultHandler:
    b IntDefaultHandler
    .size IntDefaultHandler, . - IntDefaultHandler
    .weak ssi0_isr
    .thumb_set ssi0_isr, IntDefaultHandler
    .thumb_set handler_31, ssi0_isr
    .include "vectors.inc"
