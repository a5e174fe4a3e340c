@ B1.4.3 The special-purpose mask registers, B1.5.4 Exception priorities and preemption:
@ BASEPRI masks exceptions of the same or lower priority; BASEPRI_MAX only raises the
@ mask (a write of 0 or of a lower priority is ignored); PRIMASK masks all but NMI and
@ HardFault; FAULTMASK masks those too and is cleared by an exception return. Priorities
@ are recorded masked to the top four bits, the ones the STM32F4 implements.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE NVIC_IPR0, 0x00002040             @ IRQ0 0x40, IRQ1 0x20
        STORE NVIC_ISER0, 3
        BARRIER
        movs r0, #0x40
        msr basepri, r0
        STORE NVIC_ISPR0, 1                     @ IRQ0 at the mask: held
        BARRIER
        RECI 1, "after pending IRQ0 under BASEPRI 0x40"
        mrs r0, basepri
        and r0, r0, #0xF0
        REC r0, "BASEPRI"
        movs r0, #0x80
        msr basepri_max, r0                     @ lower priority: ignored
        mrs r0, basepri
        and r0, r0, #0xF0
        REC r0, "BASEPRI after BASEPRI_MAX 0x80"
        movs r0, #0
        msr basepri_max, r0                     @ ignored
        mrs r0, basepri
        and r0, r0, #0xF0
        REC r0, "BASEPRI after BASEPRI_MAX 0"
        STORE NVIC_ISPR0, 2                     @ IRQ1 above the mask: taken
        BARRIER
        movs r0, #0x20
        msr basepri_max, r0
        mrs r0, basepri
        and r0, r0, #0xF0
        REC r0, "BASEPRI after BASEPRI_MAX 0x20"
        movs r0, #0
        msr basepri, r0                         @ IRQ0 now taken
        isb
        RECI 2, "after clearing BASEPRI"

        cpsid i
        STORE NVIC_ISPR0, 2
        BARRIER
        RECI 3, "after pending IRQ1 under PRIMASK"
        cpsie i
        isb
        RECI 4, "after CPSIE I"

        cpsid f
        STORE NVIC_ISPR0, 2
        BARRIER
        mrs r0, faultmask
        REC r0, "FAULTMASK"
        RECI 5, "after pending IRQ1 under FAULTMASK"
        cpsie f
        isb
        RECI 6, "after CPSIE F"
        svc #1                                  @ the handler sets FAULTMASK; the return clears it
        mrs r0, faultmask
        REC r0, "FAULTMASK after a return that had it set"
        pop {r4-r11, pc}
END test_main

FUNC irq0_handler
        mrs r0, ipsr
        REC r0, "taken"
        bx lr
END irq0_handler
FUNC irq1_handler
        mrs r0, ipsr
        REC r0, "taken"
        bx lr
END irq1_handler
FUNC svc_handler
        mrs r0, ipsr
        REC r0, "SVC taken"
        mrs r0, faultmask
        REC r0, "FAULTMASK in SVC"
        cpsid f
        bx lr
END svc_handler
