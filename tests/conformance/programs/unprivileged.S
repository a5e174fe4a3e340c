@ B1.4.4 CONTROL, B1.4.3 The special-purpose mask registers, B3.2 System Control Space:
@ with CONTROL.nPRIV set Thread mode is unprivileged: MSR to BASEPRI and CPSID are
@ ignored, a load or store to the SCS is a precise BusFault (BFAR the address), and SVC
@ is taken as usual, stacked on the current stack. The handler is privileged, reads
@ nPRIV still set, and clears it to make the thread privileged again.
        .include "conformance.inc"

        .bss
msp_before: .space 4

        .text
        RECOVERING busfault_handler

FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 1 << 17
        BARRIER
        movs r0, #1
        msr control, r0
        isb
        mrs r0, control
        REC r0, "CONTROL, unprivileged"
        movs r0, #0x40
        msr basepri, r0
        mrs r0, basepri
        REC r0, "BASEPRI after an unprivileged write"
        cpsid i
        mrs r0, primask
        REC r0, "PRIMASK after an unprivileged CPSID"
        EXPECT_FAULT 1f
        ldr r4, =ICSR
        .global at_scs_load
at_scs_load:
        ldr r0, [r4]
1:      EXPECT_FAULT 2f
        movs r0, #0
        .global at_scs_store
at_scs_store:
        str r0, [r4, #4]                        @ VTOR
2:      ldr r0, =msp_before
        str sp, [r0]
        svc #0
        mrs r0, control
        REC r0, "CONTROL after the handler cleared nPRIV"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        mov r0, sp
        REC lr, "EXC_RETURN"
        ldr r1, =msp_before
        ldr r1, [r1]
        sub r1, r1, r0
        REC r1, "frame size"
        ldr r1, [r0, #24]
        REC r1, "stacked PC"
        mrs r1, control
        REC r1, "CONTROL in handler"
        RECM ICSR, "ICSR read by the handler"
        movs r1, #0
        msr control, r1
        isb
        bx lr
END svc_handler
