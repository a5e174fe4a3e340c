@ B1.5.4 Exception priorities and preemption (priority escalation), B3.2.16 HFSR: a fault
@ whose handler is disabled, or that cannot pre-empt the current execution priority,
@ escalates to HardFault with HFSR.FORCED, its CFSR bit still set; so does an SVC executed
@ where SVCall cannot pre-empt. An enabled fault of higher priority is taken as itself.
        .include "conformance.inc"

        .text
        RECOVERING hardfault_handler
        RECOVERING usagefault_handler

FUNC test_main
        push {r4-r11, lr}
        EXPECT_FAULT 1f
        udf #1                                  @ UsageFault disabled
1:      STORE SHCSR, 1 << 18
        STORE SHPR1, 0x00800000                 @ UsageFault 0x80
        STORE SHPR2, 0x80000000                 @ SVCall 0x80
        STORE SHPR3, 0x00400000                 @ PendSV 0x40
        BARRIER
        EXPECT_FAULT 2f
        udf #2                                  @ taken as UsageFault
2:      svc #0                                  @ UDF in SVCall at the same priority
        STORE ICSR, PENDSVSET                   @ SVC in PendSV, above SVCall
        BARRIER
        RECI 0x7EAD, "thread resumed"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        push {lr}
        EXPECT_FAULT 1f
        udf #3
1:      pop {pc}
END svc_handler

FUNC pendsv_handler
        push {lr}
        EXPECT_FAULT 1f
        svc #1
1:      pop {pc}
END pendsv_handler
