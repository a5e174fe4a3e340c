@ B3.2.20 FPCCR, B1.4.4 CONTROL: with FPCCR.ASPEN = 0 an FP instruction does not set
@ CONTROL.FPCA, so an exception stacks the basic 0x20-byte frame with EXC_RETURN
@ 0xFFFFFFF9, and the thread's FP registers are not part of it.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        FP_ON
        STORE FPCCR, 0
        BARRIER
        RECM FPCCR, "FPCCR"
        vmov.f32 s0, #1.0
        mrs r0, control
        REC r0, "CONTROL after an FP instruction"
        ldr r0, =0x2000F000
        mov r4, sp
        mov sp, r0
        svc #0
        mov sp, r4
        mrs r0, control
        REC r0, "CONTROL after return"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        REC lr, "EXC_RETURN"
        ldr r0, =0x2000F000
        mov r1, sp
        sub r0, r0, r1
        REC r0, "frame size"
        bx lr
END svc_handler
