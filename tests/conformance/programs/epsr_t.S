@ B1.4.2 The special-purpose program status registers, B1.5.8 Exception return behavior:
@ a return that unstacks EPSR.T = 0 leaves the core in a state where the next instruction
@ takes a UsageFault INVSTATE, stacked at the return address with T still clear.
        .include "conformance.inc"

        .text
        RECOVERING usagefault_handler

FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 1 << 18
        BARRIER
        EXPECT_FAULT 1f
        svc #0
        .global after_svc
after_svc:
        RECI 0xBAD, "ran in a state without T"
1:      RECI 0x7EAD, "resumed by the fault handler"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        ldr r0, [sp, #28]
        bic r0, r0, #(1 << 24)
        str r0, [sp, #28]
        bx lr
END svc_handler
