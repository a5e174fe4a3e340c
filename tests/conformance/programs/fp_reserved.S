@ B1.5.6 Exception entry behavior (PushStack): the FP frame's last word, after FPSCR, is
@ reserved: entry allocates it but writes nothing there.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        FP_ON
        STORE FPCCR, 1 << 31                    @ ASPEN, eager stacking
        BARRIER
        vmov.f32 s0, #1.0
        ldr r0, =0x2000F000
        mov r4, sp
        mov sp, r0
        FILL_BELOW_SP 32, 0xDEAD0000
        svc #0
        mov sp, r4
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        push {r4, lr}                           @ r4 is the thread's
        add r4, sp, #8
        ldr r0, =0x2000F000
        sub r0, r0, r4
        REC r0, "frame size"
        ldr r0, [r4, #0x60]
        REC r0, "frame FPSCR"
        ldr r0, [r4, #0x64]
        REC r0, "reserved word (left as it was)"
        pop {r4, pc}
END svc_handler
