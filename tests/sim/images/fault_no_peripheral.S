@ Reads ADC0, a peripheral of the chip that the board does not have.
    .include "common.inc"
    .include "fault.inc"
    faulting_load adc_read, 0x40038000
    fault_handler
    .include "vectors.inc"
