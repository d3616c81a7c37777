@ Runs LDA (load-acquire), an instruction ARMv8-M added: on the Cortex-M4
@ (ARMv7-M) its encoding is UNDEFINED. Reset runs it with the UsageFault
@ disabled, so it escalates to HardFault; v8m_only_usage_fault first enables
@ the UsageFault (SHCSR.USGFAULTENA, bit 18), which has handler_6.
    .include "common.inc"
    .equ SCB_SHCSR, 0xE000ED24

function reset
    b v8m_only

function v8m_only_usage_fault
    poke SCB_SHCSR, 0x40000
function v8m_only
    ldr r1, =0x20000000
    .global v8m_instruction
v8m_instruction:
    .inst.w 0xE8D10FAF  @ lda r0, [r1] (ARMv8-M)
    b reset

function FaultISR
    b FaultISR
    .thumb_set handler_3, FaultISR
function UsageFaultISR
    b UsageFaultISR
    .thumb_set handler_6, UsageFaultISR

    .include "vectors.inc"
