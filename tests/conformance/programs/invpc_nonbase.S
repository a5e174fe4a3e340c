@ B1.5.8 Exception return behavior (integrity checks), B3.2.8 CCR.NONBASETHRDENA: with
@ NONBASETHRDENA clear, EXC_RETURN 0xFFFFFFF9 (return to Thread) while another handler is
@ still active deactivates the returning one and takes a UsageFault INVPC on its frame.
@ Here an SVC handler nested in IRQ0 returns so; the UsageFault handler returns into IRQ0
@ with 0xFFFFFFF1 through the SVC's frame.
        .include "conformance.inc"

        .bss
handler_sp: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 1 << 18
        STORE SHPR2, 0x40000000                 @ SVCall above IRQ0
        STORE NVIC_IPR0, 0x80
        STORE NVIC_ISER0, 1
        STORE NVIC_ISPR0, 1
        BARRIER
        RECI 0x7EAD, "thread resumed after IRQ0"
        RECM NVIC_IABR0, "IABR0 in thread"
        pop {r4-r11, pc}
END test_main

FUNC irq0_handler
        push {r4, lr}
        svc #0
        RECI 0x1, "IRQ0 resumed after the SVC"
        mrs r0, ipsr
        REC r0, "IPSR there"
        RECMM SHCSR, 0xD8B, "SHCSR active bits there"
        pop {r4, pc}
END irq0_handler

FUNC svc_handler
        ldr r0, =handler_sp
        str sp, [r0]
        ldr lr, =0xFFFFFFF9
        bx lr
END svc_handler

FUNC usagefault_handler
        mov r0, sp
        mrs r1, ipsr
        REC r1, "exception taken"
        RECM CFSR, "CFSR"
        REC lr, "LR at the fault"
        ldr r1, =handler_sp
        ldr r1, [r1]
        sub r1, r1, r0
        REC r1, "SP change from the returning handler"
        RECMM SHCSR, 0xD8B, "SHCSR active bits"
        RECM NVIC_IABR0, "IABR0 at the fault"
        STORE CFSR, 0xFFFFFFFF
        ldr lr, =0xFFFFFFF1
        bx lr
END usagefault_handler
