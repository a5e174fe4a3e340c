@ B1.5.8 Exception return behavior (integrity checks): EXC_RETURN 0xFFFFFFF1 (return to
@ Handler mode) from a handler that was entered from Thread mode unstacks a frame whose
@ IPSR is 0; the core re-stacks it and takes a UsageFault INVPC, with LR the offending
@ EXC_RETURN and the frame where it was.
        .include "conformance.inc"

        .bss
handler_sp: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, 1 << 18
        BARRIER
        svc #0
        RECI 0x7EAD, "thread resumed after the SVC"
        pop {r4-r11, pc}
END test_main

FUNC svc_handler
        ldr r0, =handler_sp
        str sp, [r0]
        ldr lr, =0xFFFFFFF1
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
        STORE CFSR, 0xFFFFFFFF
        ldr lr, =0xFFFFFFF9
        bx lr
END usagefault_handler
