@ A7.3.3 ITSTATE, B1.5.6 Exception entry behavior: a fault on an instruction inside an IT
@ block (UDIVEQ trapping on CCR.DIV_0_TRP at the start of ITTEE EQ) stacks that
@ instruction's ITSTATE (0x07). The handler steps over it and advances the stacked ITSTATE
@ as ITAdvance() does; the rest of the block then runs under its own conditions.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 1 << 18
        STORE CCR, (1 << 9) | (1 << 4)
        BARRIER
        movs r2, #10
        movs r3, #0
        movs r4, #0
        movs r5, #0
        movs r6, #0
        cmp r0, r0                              @ Z set
        ittee eq
        .global it_udiv
it_udiv:
        udiveq r1, r2, r3
        moveq r4, #1
        movne r5, #1
        movne r6, #1
        REC r4, "R4 (then, after the fault)"
        REC r5, "R5 (else)"
        REC r6, "R6 (else)"
        pop {r4-r11, pc}
END test_main

FUNC usagefault_handler
        RECM CFSR, "CFSR"
        STORE CFSR, 0xFFFFFFFF
        ldr r0, [sp, #24]
        REC r0, "stacked PC"
        ldr r0, [sp, #28]
        lsr r1, r0, #25                         @ ITSTATE[1:0]
        and r1, r1, #3
        lsr r2, r0, #10                         @ ITSTATE[7:2]
        and r2, r2, #0x3F
        orr r1, r1, r2, lsl #2
        REC r1, "stacked ITSTATE"
        tst r1, #7                              @ ITAdvance()
        beq 1f
        and r2, r1, #0xE0
        lsl r3, r1, #1
        and r3, r3, #0x1F
        orr r1, r2, r3
        b 2f
1:      movs r1, #0
2:      ldr r2, =0x0600FC00
        bic r0, r0, r2
        and r3, r1, #3
        orr r0, r0, r3, lsl #25
        lsr r3, r1, #2
        orr r0, r0, r3, lsl #10
        str r0, [sp, #28]
        ldr r0, [sp, #24]
        add r0, r0, #4                          @ past the 32-bit UDIV
        str r0, [sp, #24]
        bx lr
END usagefault_handler
