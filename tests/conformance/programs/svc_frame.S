@ B1.5.6 Exception entry behavior, B1.5.7 Stack alignment on exception entry: SVC from
@ Thread mode on the main stack pushes R0-R3, R12, LR, the return address (the instruction
@ after SVC) and xPSR with the flags and EPSR.T; with CCR.STKALIGN set and SP 4 mod 8 a
@ padding word goes above the frame and the stacked xPSR has bit 9 set. The handler runs
@ on MSP with EXC_RETURN 0xFFFFFFF9; the return restores every stacked register and SP.
        .include "conformance.inc"

        .bss
sp_before: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        mov r11, sp
        RECMM CCR, (1 << 9), "CCR.STKALIGN"
        ldr r0, =0x2000F000
        mov sp, r0
        bl svc_case
        ldr r0, =0x2000F000 - 4
        mov sp, r0
        bl svc_case
        mov sp, r11
        pop {r4-r11, pc}
END test_main

@ One SVC with known registers and flags; records what comes back.
FUNC svc_case
        mov r10, lr
        mov r0, sp
        ldr r1, =sp_before
        str r0, [r1]
        ldr r0, =0xF80F0000             @ N Z C V Q and GE
        msr APSR_nzcvqg, r0
        ldr r0, =0xA0A0A0A0
        ldr r1, =0xA1A1A1A1
        ldr r2, =0xA2A2A2A2
        ldr r3, =0xA3A3A3A3
        ldr r12, =0xACACACAC
        ldr lr, =0xAEAEAEAF
        .global svc_call
svc_call:
        svc #0x42
        mrs r4, APSR
        REC r4, "APSR after return"
        REC r0, "R0 after return"
        REC r1, "R1 after return"
        REC r2, "R2 after return"
        REC r3, "R3 after return"
        REC r12, "R12 after return"
        REC lr, "LR after return"
        mov r4, sp
        ldr r5, =sp_before
        ldr r5, [r5]
        sub r4, r5, r4
        REC r4, "SP change over the SVC"
        bx r10
END svc_case

FUNC svc_handler
        mov r0, sp
        mrs r1, ipsr
        REC r1, "IPSR in handler"
        REC lr, "EXC_RETURN"
        mrs r1, control
        REC r1, "CONTROL in handler"
        ldr r1, =sp_before
        ldr r1, [r1]
        sub r1, r1, r0
        REC r1, "SP before - frame"
        push {lr}
        bl record_frame
        pop {lr}
        ldr r0, [sp, #24]               @ the SVC's immediate, found through the frame
        ldrb r0, [r0, #-2]
        REC r0, "SVC immediate"
        movs r0, #0                     @ the frame restores them
        movs r1, #0
        movs r2, #0
        movs r3, #0
        movs r12, #0
        bx lr
END svc_handler
