@ Blocks in which a register access follows another load or store of every
@ form: the same register access twice, NOPs around the other instruction;
@ the tests look for the PC and cycle of the second register access.
@ r1 points at a buffer in SRAM, r2 at the register: RCC for reads, MISC
@ (write 1 to clear: 0 changes nothing) for writes.
    .include "common.inc"

    .equ SYSCTL_MISC, 0x400FE058

    .bss
    .balign 8
buffer: .space 16

    idle_reset_and_enable_fpu

    @ name: the function; reg: the register; access: the register access;
    @ before: set-up; other: the instruction under test; after: clean-up.
    .macro attribution name, reg, access, other, before="", after=""
function \name
    push {r3-r5, lr}
    ldr r1, =buffer
    ldr r2, =\reg
    movs r0, #0
    \before
    .global \name\()_first
\name\()_first:
    \access
    nop
    \other
    nop
    .global \name\()_second
\name\()_second:
    \access
    \after
    pop {r3-r5, pc}
    .endm

    attribution read_after_vldr, SYSCTL_RCC, "ldr r0, [r2]", "vldr s0, [r1]"
    attribution read_after_vldm, SYSCTL_RCC, "ldr r0, [r2]", "vldm r1, {s0-s1}"
    attribution read_after_vpop, SYSCTL_RCC, "ldr r0, [r2]", "vpop {s0}", "vpush {s0}"
    attribution read_after_pop, SYSCTL_RCC, "ldr r0, [r2]", "pop {r3}", "push {r3}"
    attribution read_after_ldr_sp, SYSCTL_RCC, "ldr r0, [r2]", "ldr r3, [sp]"
    attribution read_after_ldrd, SYSCTL_RCC, "ldr r0, [r2]", "ldrd r4, r5, [r1]"
    attribution read_after_ldrh_register, SYSCTL_RCC, "ldr r0, [r2]", "ldrh r3, [r1, r4]", "movs r4, #0"
    attribution write_after_vstr, SYSCTL_MISC, "str r0, [r2]", "vstr s0, [r1]"
    attribution write_after_vpush, SYSCTL_MISC, "str r0, [r2]", "vpush {s0}", "", "vpop {s0}"
    attribution write_after_push, SYSCTL_MISC, "str r0, [r2]", "push {r3}", "", "pop {r3}"
    attribution write_after_str_sp, SYSCTL_MISC, "str r0, [r2]", "str r3, [sp]"
    attribution write_after_strd, SYSCTL_MISC, "str r0, [r2]", "strd r4, r5, [r1]"

    .include "vectors.inc"
