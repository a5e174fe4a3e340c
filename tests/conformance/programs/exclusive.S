@ A3.4.4 Context switch support, B1.5.6 Exception entry behavior, B1.5.8 Exception return
@ behavior: exception entry and return clear the local exclusive monitor (ClearExclusive-
@ Local), so a STREX after an exception taken between it and its LDREX fails (returns 1),
@ as after CLREX; without one it succeeds.
        .include "conformance.inc"

        .bss
        .align 2
word: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        ldr r4, =word
        movs r5, #5

        ldrex r0, [r4]
        strex r1, r5, [r4]
        REC r1, "STREX status, no exception between"

        ldrex r0, [r4]
        svc #0                                  @ entry and return
        strex r1, r5, [r4]
        REC r1, "STREX status, SVC between"

        svc #1                                  @ the handler's LDREX, then the return
        strex r1, r5, [r4]
        REC r1, "STREX status after a handler's LDREX"

        ldrex r0, [r4]
        clrex
        strex r1, r5, [r4]
        REC r1, "STREX status after CLREX"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        ldr r0, [sp, #24]
        ldrb r0, [r0, #-2]
        cbz r0, 1f
        ldr r0, =word
        ldrex r1, [r0]
1:      bx lr
END svc_handler
