@ B3.2.4 ICSR: VECTPENDING names the highest-priority pending exception (held here by
@ PRIMASK) and ISRPENDING says an interrupt is pending; PENDSVSET/PENDSVCLR set and clear
@ PendSV. In Handler mode VECTACTIVE is the current exception and RETTOBASE is 1 only
@ when no other exception is active. Thread mode's RETTOBASE is UNKNOWN and not recorded.
        .include "conformance.inc"

        .equ ICSR_THREAD_BITS, 0x1FF | (0x1FF << 12) | (1 << 22) | (1 << 26) | (1 << 28) | (1 << 31)

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SHPR2, 0x80000000                 @ SVCall 0x80
        STORE SHPR3, 0x00F00000                 @ PendSV 0xF0
        STORE NVIC_IPR0, 0x80004000             @ IRQ1 0x40, IRQ3 0x80, IRQ2 0x00
        STORE NVIC_ISER0, 0xF
        BARRIER
        cpsid i
        RECMM ICSR, ICSR_THREAD_BITS, "ICSR, nothing pending"
        STORE NVIC_ISPR0, (1 << 3) | (1 << 1)
        STORE ICSR, PENDSVSET
        BARRIER
        RECMM ICSR, ICSR_THREAD_BITS, "ICSR with IRQ1, IRQ3, PendSV pending"
        STORE NVIC_ICPR0, 1 << 1
        BARRIER
        RECMM ICSR, ICSR_THREAD_BITS, "ICSR with IRQ1 cleared"
        STORE NVIC_ICPR0, 1 << 3
        BARRIER
        RECMM ICSR, ICSR_THREAD_BITS, "ICSR with IRQ3 cleared"
        STORE ICSR, 1 << 27                     @ PENDSVCLR
        BARRIER
        RECMM ICSR, ICSR_THREAD_BITS, "ICSR with PendSV cleared"
        cpsie i
        isb
        svc #0
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        push {r4, lr}
        RECM ICSR, "ICSR in SVC"
        STORE NVIC_ISPR0, 1 << 2
        BARRIER
        pop {r4, pc}
END svc_handler

FUNC irq2_handler
        RECM ICSR, "ICSR in IRQ2 nested in SVC"
        bx lr
END irq2_handler
