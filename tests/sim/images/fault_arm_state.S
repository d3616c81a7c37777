@ Branches to address 0 with bit 0 clear: the core leaves Thumb state, which
@ it cannot run in, and the fetch at 0 faults.
    .include "common.inc"
    .include "fault.inc"
function reset
    movs r0, #0
    bx r0
    fault_handler
    .include "vectors.inc"
