@ Reads the MPU's type register, which the board does not model, twice.
    .include "common.inc"
function reset
    ldr r0, =MPU_TYPE
    .global first_read, second_read
first_read:
    ldr r1, [r0]
second_read:
    ldr r1, [r0]
    .global done
done:
    b done
    .include "vectors.inc"
