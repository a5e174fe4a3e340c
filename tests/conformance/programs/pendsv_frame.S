@ B1.5.6 Exception entry behavior, B1.5.7 Stack alignment on exception entry, B3.2.4 ICSR:
@ PendSV set through ICSR.PENDSVSET is taken by the end of the ISB that follows (the
@ return address lies in that window), with the same frame as any exception: here on an
@ SP that is 4 mod 8, so with a padding word and xPSR bit 9. In the handler PENDSVSET
@ reads 0 and VECTACTIVE is 14.
        .include "conformance.inc"

        .bss
sp_before: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        mov r11, sp
        ldr r0, =0x2000F000 - 4
        mov sp, r0
        ldr r0, =sp_before
        str sp, [r0]
        ldr r0, =0x88000000             @ N and V
        msr APSR_nzcvq, r0
        ldr r4, =ICSR
        ldr r5, =PENDSVSET
        ldr r0, =0xB0B0B0B0
        ldr r1, =0xB1B1B1B1
        ldr r2, =0xB2B2B2B2
        ldr r3, =0xB3B3B3B3
        ldr r12, =0xBCBCBCBC
        ldr lr, =0xBEBEBEBF
        str r5, [r4]
        .global window_start
window_start:
        dsb
        isb
        .global window_end
window_end:
        REC r0, "R0 after return"
        REC r3, "R3 after return"
        REC r12, "R12 after return"
        mrs r0, APSR
        REC r0, "APSR after return"
        ldr r0, =sp_before
        ldr r0, [r0]
        mov r1, sp
        sub r0, r0, r1
        REC r0, "SP change over PendSV"
        mov sp, r11
        pop {r4-r11, pc}
END test_main

FUNC pendsv_handler
        mov r0, sp
        REC lr, "EXC_RETURN"
        ldr r1, =sp_before
        ldr r1, [r1]
        sub r1, r1, r0
        REC r1, "SP before - frame"
        ldr r1, [r0, #0]
        REC r1, "frame R0"
        ldr r1, [r0, #12]
        REC r1, "frame R3"
        ldr r1, [r0, #16]
        REC r1, "frame R12"
        ldr r1, [r0, #20]
        REC r1, "frame LR"
        ldr r1, [r0, #28]
        REC r1, "frame xPSR"
        ldr r1, [r0, #24]               @ somewhere from the store's successor to the ISB's
        ldr r2, =window_start
        ldr r3, =window_end
        cmp r1, r2
        ite hs
        movhs r2, #1
        movlo r2, #0
        cmp r1, r3
        it hi
        movhi r2, #0
        REC r2, "frame PC within the ISB window"
        RECMM ICSR, 0x100001FF, "ICSR PENDSVSET and VECTACTIVE"
        bx lr
END pendsv_handler
