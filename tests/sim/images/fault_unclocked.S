@ Reads Timer0 before its clock is enabled: a bus fault, taken as HardFault.
    .include "common.inc"
    .include "fault.inc"
    faulting_load unclocked_read, TIMER0_CFG
    fault_handler
    .include "vectors.inc"
