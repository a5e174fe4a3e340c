@ B1.5.12 Exceptions on exception return, and tail-chaining exceptions; B1.5.4 Exception
@ priorities and preemption: an SVC handler pends IRQ0 and PendSV, both of lower priority,
@ so neither pre-empts it. On its return the core tail-chains to IRQ0 and then to PendSV,
@ highest priority first, without unstacking: each handler sees the SVC's frame at the
@ same SP and the same EXC_RETURN, and RETTOBASE set. Thread mode resumes after the SVC.
        .include "conformance.inc"

        .bss
svc_sp: .space 4

        .text
FUNC test_main
        push {r4, lr}
        STORE SHPR2, 0x40000000                 @ SVCall 0x40
        STORE SHPR3, 0x00F00000                 @ PendSV 0xF0
        STORE NVIC_IPR0, 0x00000080             @ IRQ0 0x80
        STORE NVIC_ISER0, 1
        BARRIER
        RECMM SHPR2, 0xF0000000, "SVCall priority"
        RECMM SHPR3, 0x00F00000, "PendSV priority"
        RECMM NVIC_IPR0, 0xF0, "IRQ0 priority"
        .global the_svc
the_svc:
        svc #1
        RECI 0x7EAD, "thread resumed"
        RECMM ICSR, ~(1 << 11), "ICSR in thread (RETTOBASE is UNKNOWN there)"
        pop {r4, pc}
END test_main

FUNC svc_handler
        ldr r0, =svc_sp
        str sp, [r0]
        mrs r0, ipsr
        REC r0, "first handler"
        STORE ICSR, PENDSVSET
        STORE NVIC_ISPR0, 1
        BARRIER
        RECM ICSR, "ICSR with both pending"
        RECMM NVIC_ISPR0, 1, "IRQ0 pending"
        bx lr
END svc_handler

@ What each tail-chained handler sees.
FUNC chained
        push {lr}
        mrs r0, ipsr
        REC r0, "chained handler"
        REC lr, "its EXC_RETURN"
        add r0, sp, #4
        ldr r1, =svc_sp
        ldr r1, [r1]
        sub r1, r1, r0
        REC r1, "SP change from the SVC handler"
        ldr r1, [r0, #24]
        REC r1, "frame PC"
        RECMM ICSR, (1 << 11) | 0x1FF, "RETTOBASE, VECTACTIVE"
        RECMM NVIC_IABR0, 1, "IRQ0 active"
        RECMM SHCSR, (1 << 7) | (1 << 10), "SVCALLACT, PENDSVACT"
        pop {pc}
END chained

FUNC irq0_handler
        b chained
END irq0_handler
FUNC pendsv_handler
        b chained
END pendsv_handler
