@ A7.3.3 ITSTATE, B1.5.6 Exception entry behavior: an SVC inside an IT block stacks the
@ ITSTATE of the instruction after it in xPSR and enters the handler with ITSTATE clear,
@ so the handler's first instructions run unconditionally; the return restores ITSTATE and
@ the rest of the block runs under its own conditions.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        movs r1, #0
        movs r2, #0
        movs r3, #0
        mov r12, #0x99
        cmp r0, r0                              @ Z set
        itete eq
        moveq r1, #1
        movne r2, #1
        .global it_svc
it_svc: svceq #0
        movne r3, #1
        REC r1, "R1 (then, before the SVC)"
        REC r2, "R2 (else, before the SVC)"
        REC r3, "R3 (else, after the SVC)"
        REC r12, "R12 (set by the handler's first instruction)"

        movs r1, #0                             @ the SVC first, three else-instructions left
        movs r2, #0
        movs r3, #0
        cmp r0, r0
        iteee eq
        svceq #1
        movne r1, #1
        movne r2, #1
        movne r3, #1
        REC r1, "R1 (else, after the SVC)"
        REC r2, "R2 (else)"
        REC r3, "R3 (else)"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        mov.w r12, #0x11                        @ runs unless ITSTATE leaked in
        mov.w r0, #0x22
        REC r12, "handler's first instruction"
        REC r0, "handler's second instruction"
        ldr r0, [sp, #28]
        ldr r1, =0x0600FC00
        and r0, r0, r1
        REC r0, "stacked ITSTATE bits"
        ldr r0, [sp, #24]
        REC r0, "stacked PC"
        mov r12, #0x11                          @ the frame does not restore R12 for us...
        str r12, [sp, #16]                      @ ...so put the handler's value there
        bx lr
END svc_handler
