@ B1.5.4 Exception priorities and preemption, B3.2.6 AIRCR.PRIGROUP: only the group
@ priority decides pre-emption; among pending exceptions of one group the lower
@ subpriority, then the lower number, is taken first. PRIGROUP 4 splits the top four bits
@ into group [7:5] and subpriority [4]; PRIGROUP 3 makes all four group bits.
        .include "conformance.inc"

        .bss
nest: .space 4                                  @ IRQ0 pends this mask from inside

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE AIRCR, AIRCR_KEY | (4 << 8)
        STORE NVIC_IPR0, 0x00002030             @ IRQ0 0x30 (group 1, sub 1), IRQ1 0x20 (1, 0)
        STORE NVIC_ISER0, 7                     @ IRQ2 0x00
        BARRIER
        RECMM AIRCR, 0x700, "PRIGROUP"
        cpsid i
        STORE NVIC_ISPR0, 3
        cpsie i
        isb
        RECI 1, "both pending at once: done"
        ldr r0, =nest
        movs r1, #2                             @ IRQ1 from inside IRQ0: same group, waits
        str r1, [r0]
        STORE NVIC_ISPR0, 1
        BARRIER
        RECI 2, "IRQ1 inside IRQ0: done"
        ldr r0, =nest
        movs r1, #4                             @ IRQ2 from inside IRQ0: pre-empts
        str r1, [r0]
        STORE NVIC_ISPR0, 1
        BARRIER
        RECI 3, "IRQ2 inside IRQ0: done"
        STORE AIRCR, AIRCR_KEY | (3 << 8)
        BARRIER
        RECMM AIRCR, 0x700, "PRIGROUP"
        ldr r0, =nest
        movs r1, #2                             @ now IRQ1 is a higher group: pre-empts
        str r1, [r0]
        STORE NVIC_ISPR0, 1
        BARRIER
        RECI 4, "IRQ1 inside IRQ0 with PRIGROUP 3: done"
        STORE AIRCR, AIRCR_KEY
        pop {r4-r11, pc}
END test_main

FUNC irq0_handler
        push {r4, lr}
        mrs r0, ipsr
        REC r0, "enter"
        ldr r0, =nest
        ldr r1, [r0]
        movs r2, #0
        str r2, [r0]
        cbz r1, 1f
        ldr r0, =NVIC_ISPR0
        str r1, [r0]
        dsb
        isb
        mrs r0, ipsr
        REC r0, "IRQ0 goes on"
1:      mrs r0, ipsr
        REC r0, "leave"
        pop {r4, pc}
END irq0_handler

FUNC irq1_handler
        mrs r0, ipsr
        REC r0, "enter and leave"
        bx lr
END irq1_handler
FUNC irq2_handler
        mrs r0, ipsr
        REC r0, "enter and leave"
        bx lr
END irq2_handler
