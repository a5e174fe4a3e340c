@ B1.5.6 Exception entry behavior, B1.5.8 Exception return behavior, B1.4.4 The special-
@ purpose CONTROL register: EXC_RETURN encodes the mode and stack returned to and whether
@ the frame holds FP state: 0xFFFFFFF9 / 0xFFFFFFFD from Thread on MSP / PSP, 0xFFFFFFF1
@ from Handler, and 0xFFFFFFE9 / 0xFFFFFFED / 0xFFFFFFE1 with CONTROL.FPCA set. A handler
@ starts with CONTROL.SPSEL and FPCA clear; the return restores both. The frame goes on
@ the stack the interrupted code used; the other stack pointer does not move. FP state is
@ stacked eagerly (FPCCR.LSPEN = 0).
        .include "conformance.inc"

        .bss
psp_before: .space 4
msp_before: .space 4

        .text
@ An SVC with both stack pointers noted, so that the handler can tell where the frame went.
        .macro SVC_CASE imm
        mrs r0, psp
        ldr r1, =psp_before
        str r0, [r1]
        mrs r0, msp
        ldr r1, =msp_before
        str r0, [r1]
        svc #\imm
        mrs r0, control
        REC r0, "CONTROL after return"
        .endm

FUNC test_main
        push {r4-r11, lr}
        STORE CPACR, 0xF << 20
        STORE FPCCR, 1 << 31                    @ ASPEN, eager stacking
        STORE SHPR2, 0x80000000                 @ SVCall 0x80, IRQ0 stays at 0
        STORE NVIC_ISER0, 1
        BARRIER
        RECM FPCCR, "FPCCR"
        mrs r0, control
        REC r0, "CONTROL before any FP instruction"
        SVC_CASE 1                              @ F9

        ldr r0, =0x2000E000
        msr psp, r0
        movs r0, #2
        msr control, r0
        isb
        SVC_CASE 1                              @ FD

        vmov.f32 s0, #1.0
        mrs r0, control
        REC r0, "CONTROL after an FP instruction on PSP"
        SVC_CASE 1                              @ ED

        movs r0, #4                             @ back to MSP, FP context kept
        msr control, r0
        isb
        SVC_CASE 1                              @ E9

        SVC_CASE 2                              @ F1 inside the handler
        SVC_CASE 3                              @ E1 inside the handler
        vmov r0, s0
        REC r0, "S0 kept across the exceptions"
        movs r0, #0
        msr control, r0
        isb
        pop {r4-r11, pc}
END test_main

@ svc #1: where the frame went; svc #2: IRQ0 pre-empts; svc #3: the same with the handler's
@ FP state in use.
FUNC svc_handler
        mrs r0, msp
        mrs r1, psp
        REC lr, "SVC EXC_RETURN"
        mrs r2, control
        REC r2, "CONTROL in handler"
        ldr r2, =msp_before
        ldr r2, [r2]
        sub r2, r2, r0
        REC r2, "MSP drop"
        ldr r2, =psp_before
        ldr r2, [r2]
        sub r2, r2, r1
        REC r2, "PSP drop"
        tst lr, #4
        ite eq
        moveq r2, r0
        movne r2, r1
        ldr r3, [r2, #24]
        ldrb r3, [r3, #-2]
        cmp r3, #1
        beq 2f
        cmp r3, #3
        bne 1f
        vmov.f32 s1, #2.0
1:      push {lr}
        STORE NVIC_ISPR0, 1
        BARRIER
        pop {lr}
2:      bx lr
END svc_handler

FUNC irq0_handler
        REC lr, "IRQ0 EXC_RETURN (nested)"
        mrs r0, control
        REC r0, "CONTROL in nested handler"
        bx lr
END irq0_handler
