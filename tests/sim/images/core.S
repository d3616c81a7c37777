@ Functions the core tests call through the harness: exception entry and
@ return, priorities, a level-sensitive line, VTOR relocation, the extended
@ floating-point frame, and instruction sequences of known cycle counts.
    .include "common.inc"

    .equ GPIOF_BASE, 0x40025000
    .equ GPIO_IS,  0x404
    .equ GPIO_IEV, 0x40C
    .equ GPIO_IM,  0x410
    .equ GPIO_DEN, 0x51C
    .equ RAM_VECTORS, 0x20004000

    .bss
    .balign 4
    .global order_count, order, frame_log, thread_sp, thread_sp_after, irq3_lr, level_count, vtor_log
    .global fp_frame_sp, fp_lr, fp_thread_sp
order_count:     .space 4
order:           .space 32        @ IPSR of each handler step, in order
frame_log:       .space 40        @ IRQ 0: sp, lr, then the 8 stacked words
thread_sp:       .space 4
thread_sp_after: .space 4
irq3_lr:         .space 4
level_count:     .space 4
vtor_log:        .space 8
fp_frame_sp:     .space 4
fp_lr:           .space 4
fp_thread_sp:    .space 4
    .global psp_log
psp_log:         .space 12        @ EXC_RETURN, PSP and SP in the handler
    .global bb_word
bb_word:         .space 4
    .global svc_log
svc_log:         .space 8         @ EXC_RETURN, stacked PC

function reset
idle:
    b idle

@ Appends IPSR to order[] (clobbers r0-r3).
function record
    mrs r0, ipsr
    ldr r1, =order_count
    ldr r2, [r1]
    adds r3, r1, #4
    str r0, [r3, r2, lsl #2]
    adds r2, #1
    str r2, [r1]
    bx lr

@ IRQ 0 and IRQ 1 pending together at equal priority, released by cpsie from a
@ stack that is 4 bytes off an 8-byte boundary.
function irq_order_test
    mov r11, lr
    mov r10, sp
    cpsid i
    poke NVIC_EN0, 0x3
    poke NVIC_PEND0, 0x3
    mov r0, r10
    bic r0, r0, #7
    subs r0, #4
    mov sp, r0
    ldr r1, =thread_sp
    str r0, [r1]
    movs r0, #0x10
    movs r1, #0x11
    movs r2, #0x12
    movs r3, #0x13
    mov r12, #0x1C
    ldr r4, =0x0BADCAFE
    mov lr, r4
    cpsie i
    .global after_enable
after_enable:
    mov r4, sp
    ldr r5, =thread_sp_after
    str r4, [r5]
    mov sp, r10
    bx r11

@ IRQ 0: keeps the frame it was entered with, returns by pop {pc}.
function handler_16
    push {lr}
    add r0, sp, #4
    ldr r1, =frame_log
    str r0, [r1]
    ldr r2, [sp]
    str r2, [r1, #4]
    ldmia.w r0, {r2-r9}
    adds r1, #8
    stmia.w r1, {r2-r9}
    bl record
    pop {pc}

@ IRQ 1: returns by bx lr.
function handler_17
    mov r12, lr
    bl record
    bx r12

@ IRQ 2 (priority 0x40) pends IRQ 4 (equal priority: must wait) and then
@ IRQ 3 (priority 0x20: preempts at once).
function nesting_test
    mov r11, lr
    poke NVIC_PRI0, 0x20400000    @ IRQ 2 = 0x40, IRQ 3 = 0x20
    poke NVIC_PRI0 + 4, 0x00000040 @ IRQ 4 = 0x40
    poke NVIC_EN0, 0x1C
    cpsie i
    poke NVIC_PEND0, 0x04
    nop
    bx r11

function handler_18
    push {r4, lr}
    bl record
    poke NVIC_PEND0, 0x10         @ IRQ 4
    bl record
    poke NVIC_PEND0, 0x08         @ IRQ 3
    bl record
    pop {r4, pc}

function handler_19
    ldr r0, =irq3_lr
    str lr, [r0]
    push {lr}
    bl record
    pop {pc}

function handler_20
    push {lr}
    bl record
    pop {pc}

@ GPIO port F pin 2 as a high-level interrupt (port F is IRQ 30).
function level_setup
    mov r11, lr
    poke RCGCGPIO, 0x20
    ldr r0, =0x400FEA08           @ PRGPIO: wait until port F is ready
1:  ldr r1, [r0]
    lsls r1, r1, #26
    bpl 1b
    poke GPIOF_BASE + GPIO_DEN, 0x04
    poke GPIOF_BASE + GPIO_IS, 0x04
    poke GPIOF_BASE + GPIO_IEV, 0x04
    poke GPIOF_BASE + GPIO_IM, 0x04
    poke NVIC_EN0, 0x40000000
    cpsie i
    bx r11

@ The port F handler for level_setup: masks the pin on its third run, so the
@ line stays asserted through the first two returns.
function level_handler
    ldr r0, =level_count
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    cmp r1, #3
    bne 1f
    poke GPIOF_BASE + GPIO_IM, 0x00
1:  bx lr

@ Bit-band aliases: sets bit 3 of bb_word and bit 3 of GPIO port F's DEN
@ (level_setup clocks the port and sets bit 2), and reads bit 3 back.
function bitband_test
    ldr r0, =bb_word              @ alias = 0x22000000 + byte offset * 32 + bit * 4
    ldr r2, =0x20000000
    subs r0, r0, r2
    lsls r0, r0, #5
    ldr r2, =0x22000000 + 3 * 4
    adds r0, r0, r2
    movs r1, #1
    str r1, [r0]
    ldr r0, =0x42000000 + (0x2551C * 32) + 3 * 4
    str r1, [r0]
    ldr r0, [r0]
    bx lr

@ Sleeps until an interrupt (the port F line of level_setup) wakes the core.
function sleep_once
    wfi
    bx lr

@ IRQ 6 through the flash table, then through a RAM copy with another handler.
function vtor_test
    mov r11, lr
    poke NVIC_EN0, 0x40
    cpsie i
    poke NVIC_PEND0, 0x40
    nop
    ldr r0, =0
    ldr r1, =RAM_VECTORS
    movs r2, #64
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, #1
    bne 1b
    ldr r1, =RAM_VECTORS
    ldr r3, =ram_handler
    str r3, [r1, #(16 + 6) * 4]
    poke SCB_VTOR, RAM_VECTORS
    poke NVIC_PEND0, 0x40
    nop
    bx r11

function handler_22
    ldr r0, =vtor_log
    movs r1, #0xA
    str r1, [r0]
    bx lr

function ram_handler
    ldr r0, =vtor_log
    movs r1, #0xB
    str r1, [r0, #4]
    bx lr

@ An interrupt taken after thread mode used the FPU: the extended frame
@ keeps S0, which the handler overwrites. Returns S0 as seen afterwards.
function fp_frame_test
    mov r11, lr
    poke SCB_CPACR, 0x00F00000
    dsb
    isb
    ldr r0, =0x3F800000
    vmov s0, r0
    poke NVIC_EN0, 0x80
    cpsie i
    mov r0, sp
    ldr r1, =fp_thread_sp
    str r0, [r1]
    poke NVIC_PEND0, 0x80
    nop
    vmov r0, s0
    bx r11

function handler_23
    ldr r0, =fp_frame_sp
    str sp, [r0]
    ldr r0, =fp_lr
    str lr, [r0]
    ldr r1, =0x40000000
    vmov s0, r1
    bx lr

@ Thread mode on the process stack: the frame goes there, handlers use the
@ main stack. Returns the SP seen after the return.
function psp_test
    mov r11, lr
    mov r10, sp
    ldr r0, =0x20006000
    msr psp, r0
    movs r0, #2
    msr control, r0               @ SPSEL: thread mode uses PSP
    isb
    poke NVIC_EN0, 0x100
    cpsie i
    poke NVIC_PEND0, 0x100
    dsb                           @ the architecture's way to have the pend
    isb                           @ taken before the next instruction
    mov r0, sp
    movs r1, #0
    msr control, r1
    isb
    mov sp, r10
    bx r11

function handler_24
    ldr r0, =psp_log
    str lr, [r0]
    mrs r1, psp
    str r1, [r0, #4]
    str sp, [r0, #8]
    bx lr

@ SVC: the stacked return address is the instruction after it.
function svc_test
    mov r11, lr
    svc #5
    .global after_svc
after_svc:
    bx r11

function handler_11
    ldr r0, =svc_log
    str lr, [r0]
    ldr r1, [sp, #24]
    str r1, [r0, #4]
    bx lr

@ --- cycle counts (Cortex-M4 timing table; P = 1 for branches to a target
@ from the encoding or a register, 3 for one loaded from memory) ---

@ 3 cycles a count; the last count 2; bx lr 2.
function delay
    subs r0, #1
    bne delay
    bx lr

@ push 3 + ldr 2 + str immediate 1 + pop 3 + movs 1 + adds 1 + muls 1 +
@ udiv 3 (9 / 9: a quotient of one bit) + bx lr 2 = 17 cycles.
function mix
    push {r4, r5}
    ldr r2, [sp]
    str r2, [sp]
    pop {r4, r5}
    movs r1, #1
    adds r1, r1, #2
    muls r1, r1, r1
    udiv r1, r1, r1
    bx lr

@ push 2 + bl 2 + bx lr 2 + pop {pc} (1 + N + P) 5 = 11 cycles.
function call_chain
    push {lr}
    bl leaf
    pop {pc}

function leaf
    bx lr

@ movs 1 + cbz not taken 1 + movs 1 + cbz taken 2 + bx lr 2 = 7 cycles.
function branches
    movs r0, #1
    cbz r0, 1f
    movs r0, #0
    cbz r0, 2f
    movs r1, #5
1:  movs r1, #6
2:  bx lr

function set_rcc
    ldr r1, =SYSCTL_RCC
    str r0, [r1]
    bx lr

    .thumb_set handler_46, level_handler  @ GPIO port F is IRQ 30
    .include "vectors.inc"
