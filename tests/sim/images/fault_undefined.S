@ Runs an instruction that is undefined on the Cortex-M4.
    .include "common.inc"
    .include "fault.inc"
function reset
    movs r0, #1
    .global undefined_instruction
undefined_instruction:
    udf #0
    b reset
    fault_handler
    .include "vectors.inc"
