@ B1.5.4 Exception priorities and preemption, B1.4.3 The special-purpose mask registers:
@ NMI (priority -2) is taken under PRIMASK and under FAULTMASK, which mask everything of
@ configurable priority. A return from NMI leaves FAULTMASK set; ICSR.NMIPENDSET reads 0
@ in the handler.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        cpsid i
        STORE ICSR, NMIPENDSET
        BARRIER
        RECI 1, "after NMIPENDSET under PRIMASK"
        cpsie i
        cpsid f
        STORE ICSR, PENDSVSET
        STORE ICSR, NMIPENDSET
        BARRIER
        RECI 2, "after NMIPENDSET and PENDSVSET under FAULTMASK"
        mrs r0, faultmask
        REC r0, "FAULTMASK after the NMI returned"
        cpsie f
        isb
        RECI 3, "after CPSIE F"
        pop {r4-r11, pc}
END test_main

FUNC nmi_handler
        mrs r0, ipsr
        REC r0, "NMI taken"
        mrs r0, primask
        REC r0, "PRIMASK in NMI"
        mrs r0, faultmask
        REC r0, "FAULTMASK in NMI"
        RECMM ICSR, NMIPENDSET | PENDSVSET, "NMIPENDSET, PENDSVSET in NMI"
        bx lr
END nmi_handler

FUNC pendsv_handler
        mrs r0, ipsr
        REC r0, "PendSV taken"
        bx lr
END pendsv_handler
