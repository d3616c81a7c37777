@ Reads an address where the chip has no memory.
    .include "common.inc"
    .include "fault.inc"
    faulting_load unmapped_read, 0x30000000
    fault_handler
    .include "vectors.inc"
