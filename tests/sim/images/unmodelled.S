@ Reads SysTick's control register, which the board does not model, twice.
    .include "common.inc"
function reset
    ldr r0, =SYSTICK_CTRL
    ldr r1, [r0]
    ldr r1, [r0]
    .global done
done:
    b done
    .include "vectors.inc"
