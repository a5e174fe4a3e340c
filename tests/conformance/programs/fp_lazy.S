@ B1.5.6 Exception entry behavior (PushStack, UpdateFPCCR), B3.2.20 FPCCR, B3.2.21 FPCAR:
@ with FPCCR at reset (ASPEN = 1, LSPEN = 1) entry with CONTROL.FPCA set only reserves the
@ FP area: FPCCR.LSPACT is set, FPCAR holds the area's address and S0-S15/FPSCR are not
@ written. The handler's first FP instruction stores them there and clears LSPACT, so an
@ edit of the stacked S0 before it is overwritten and the thread keeps its S0.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        FP_ON
        RECM FPCCR, "FPCCR at reset"
        ldr r0, =0x3F800000
        vmov s0, r0
        ldr r0, =0x3F800001
        vmov s1, r0
        ldr r0, =0x2000F000
        mov r4, sp
        mov sp, r0
        FILL_BELOW_SP 32, 0xDEAD0000
        svc #0
        mov sp, r4
        vmov r0, s0
        REC r0, "S0 after return"
        vmov r0, s1
        REC r0, "S1 after return"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        push {r4, lr}                           @ r4 is the thread's
        add r4, sp, #8
        REC lr, "EXC_RETURN"
        ldr r0, =0x2000F000
        sub r0, r0, r4
        REC r0, "frame size"
        RECM FPCCR, "FPCCR at entry"
        ldr r0, =FPCAR
        ldr r0, [r0]
        sub r0, r0, r4
        REC r0, "FPCAR - frame"
        ldr r0, [r4, #0x20]
        REC r0, "frame S0 before the first FP instruction"
        ldr r0, [r4, #0x60]
        REC r0, "frame FPSCR before the first FP instruction"
        ldr r0, =0x40490FDB
        str r0, [r4, #0x20]
        vmov.f32 s1, #2.0                       @ the first FP instruction
        RECM FPCCR, "FPCCR after the first FP instruction"
        ldr r0, [r4, #0x20]
        REC r0, "frame S0 after it"
        ldr r0, [r4, #0x24]
        REC r0, "frame S1 after it"
        pop {r4, pc}
END svc_handler
