@ Start-up of the CoreMark benchmark image. The simulated board calls
@ coremark_run(n) itself; on QEMU's mps2-an386 the core starts at reset,
@ which reads n from the semihosting command line ("coremark N"), runs
@ CoreMark and ends QEMU through semihosting: exit status 0 when CoreMark
@ validated its CRCs, 1 otherwise (or on any fault).
    .syntax unified
    .thumb

    .equ SYS_GET_CMDLINE, 0x15
    .equ SYS_EXIT, 0x18
    .equ ADP_Stopped_ApplicationExit, 0x20026
    .equ ADP_Stopped_RunTimeErrorUnknown, 0x20023
    .equ CPACR, 0xE000ED88

    .section .vectors, "a"
    .word __stack_top
    .word reset
    .rept 14
    .word failed
    .endr

    .text
    .global reset
    .thumb_func
reset:
    @ CP10 and CP11 open, as a hard-float image's start-up must.
    ldr r0, =CPACR
    ldr r1, [r0]
    orr r1, r1, #(0xF << 20)
    str r1, [r0]
    dsb
    isb
    @ The command line into cmdline: r1 points at {buffer, length}, built
    @ on the stack (the data section is not in place before coremark_run).
    ldr r0, =cmdline
    movs r1, #64
    push {r0, r1}
    mov r1, sp
    movs r0, #SYS_GET_CMDLINE
    bkpt 0xAB
    add sp, #8
    cmp r0, #0
    bne failed
    @ n is the decimal number of the last word: any other character starts
    @ the count again from 0, and n = 0 is refused.
    ldr r2, =cmdline
    movs r0, #0
    movs r4, #10
1:  ldrb r3, [r2], #1
    cbz r3, 3f
    subs r3, #'0'
    cmp r3, #9
    bls 2f
    movs r0, #0
    b 1b
2:  mla r0, r0, r4, r3
    b 1b
3:  cbz r0, failed
    bl coremark_run
    cbz r0, failed
    ldr r1, =ADP_Stopped_ApplicationExit
    b exit

    .thumb_func
failed:
    ldr r1, =ADP_Stopped_RunTimeErrorUnknown
exit:
    movs r0, #SYS_EXIT
    bkpt 0xAB
    b exit

    .ltorg

    .bss
cmdline:
    .space 64
