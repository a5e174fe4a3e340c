@ B3.2.13 SHCSR, B3.4 NVIC (IABR): the fault enable bits read back as written; an active
@ system handler shows in SHCSR's active bits and an active interrupt in IABR, also while
@ pre-empted; writing a pended bit makes that fault pending (held here by PRIMASK) and it
@ is then taken, its pended bit cleared and its active bit set.
        .include "conformance.inc"

        .equ SHCSR_STATE, 0xD8B | (0x7 << 12) | (1 << 15)

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 0x70000
        BARRIER
        RECM SHCSR, "SHCSR enables"
        STORE SHPR2, 0x40000000                 @ SVCall 0x40
        STORE NVIC_IPR0, 0x80
        STORE NVIC_ISER0, 1
        STORE NVIC_ISPR0, 1
        BARRIER
        RECM NVIC_IABR0, "IABR0 after IRQ0"
        cpsid i
        STORE SHCSR, 0x70000 | (1 << 12)        @ USGFAULTPENDED
        BARRIER
        RECMM SHCSR, SHCSR_STATE, "SHCSR with UsageFault pended"
        RECMM ICSR, 0x1FF << 12, "VECTPENDING"
        cpsie i
        isb
        RECMM SHCSR, SHCSR_STATE, "SHCSR after it ran"
        pop {r4-r11, pc}
END test_main

FUNC irq0_handler
        push {r4, lr}
        RECM NVIC_IABR0, "IABR0 in IRQ0"
        RECMM SHCSR, SHCSR_STATE, "SHCSR in IRQ0"
        svc #0
        pop {r4, pc}
END irq0_handler

FUNC svc_handler
        RECMM SHCSR, SHCSR_STATE, "SHCSR in SVC nested in IRQ0"
        RECM NVIC_IABR0, "IABR0 in SVC"
        bx lr
END svc_handler

FUNC usagefault_handler
        mrs r0, ipsr
        REC r0, "pended fault taken"
        RECM CFSR, "CFSR (no cause recorded)"
        RECMM SHCSR, SHCSR_STATE, "SHCSR in the UsageFault handler"
        bx lr
END usagefault_handler
