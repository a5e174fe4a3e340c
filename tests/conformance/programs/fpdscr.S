@ B3.2.22 FPDSCR, B1.5.6 Exception entry behavior, and the FP check every FP instruction
@ makes (ExecuteFPCheck): with FPCCR.ASPEN set, the first FP instruction of a context with
@ CONTROL.FPCA clear, such as a handler, starts from FPSCR = FPDSCR. Checked with lazy and
@ eager stacking and from a thread with no FP context.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        FP_ON
        STORE FPDSCR, 0x02C00000                @ DN, round towards zero
        BARRIER
        RECMM FPDSCR, 0x07C00000, "FPDSCR"
        movs r0, #0
        vmsr fpscr, r0
        svc #0                                  @ lazy
        vmrs r0, fpscr
        REC r0, "thread FPSCR after return"
        STORE FPCCR, 1 << 31                    @ eager
        BARRIER
        svc #0
        vmrs r0, fpscr
        REC r0, "thread FPSCR after the eager one"
        movs r0, #0                             @ no FP context in the thread
        msr control, r0
        isb
        svc #0
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        REC lr, "EXC_RETURN"
        vmrs r0, fpscr
        REC r0, "handler's first FPSCR"
        bx lr
END svc_handler
