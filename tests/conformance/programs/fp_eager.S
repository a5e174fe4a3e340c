@ B1.5.6 Exception entry behavior (PushStack), B3.2.20 FPCCR: with CONTROL.FPCA set and
@ FPCCR.LSPEN = 0 the frame holds S0-S15 and FPSCR, written at entry; FPCCR.LSPACT stays 0.
@ The return reloads them from the frame, so a handler's edit of the stacked S0 reaches the
@ thread.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        FP_ON
        STORE FPCCR, 1 << 31                    @ ASPEN, eager stacking
        BARRIER
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        ldr r0, =0x3F800000 + \n
        vmov s\n, r0
        .endr
        ldr r0, =0xF3C0009F
        vmsr fpscr, r0
        vmrs r0, fpscr
        REC r0, "FPSCR as written"
        ldr r0, =0x2000F000
        mov r4, sp
        mov sp, r0
        svc #0
        mov sp, r4
        vmov r0, s0
        REC r0, "S0 after return (the handler edited the frame)"
        vmov r0, s15
        REC r0, "S15 after return"
        vmrs r0, fpscr
        REC r0, "FPSCR after return"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        push {r4, lr}                           @ r4 is the thread's
        add r4, sp, #8
        REC lr, "EXC_RETURN"
        ldr r0, =0x2000F000
        sub r0, r0, r4
        REC r0, "frame size"
        RECM FPCCR, "FPCCR in handler"
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        ldr r0, [r4, #(0x20 + 4 * \n)]
        REC r0, "frame S\n"
        .endr
        ldr r0, [r4, #0x60]
        REC r0, "frame FPSCR"
        ldr r0, =0x40490FDB
        str r0, [r4, #0x20]
        pop {r4, pc}
END svc_handler
