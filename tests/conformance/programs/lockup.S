@ B1.5.15 Unrecoverable exception cases: a fault in the HardFault handler cannot be taken
@ and the core locks up, executing nothing more. The record holds the HardFault that came
@ before; the harness checks that both machines stop (the board reports a lockup, the
@ reference machine reports it and aborts).
        .include "conformance.inc"

        .global expect_lockup
        .set expect_lockup, 1

        .bss
locking: .space 4

        .text
FUNC test_main
        push {r4-r11, lr}
        EXPECT_FAULT 1f
        udf #1                                  @ escalates: UsageFault is disabled
1:      pop {r4-r11, pc}
END test_main

FUNC hardfault_handler
        ldr r0, =locking
        ldr r0, [r0]
        cbz r0, 1f
        udf #2                                  @ a fault in HardFault: lockup
        RECI 0xBAD, "ran on after a lockup"     @ never reached
        b finish
1:      b recover_fault
END hardfault_handler

@ After the record is printed: fault into the HardFault handler with locking set.
FUNC program_end
        ldr r0, =locking
        movs r1, #1
        str r1, [r0]
        udf #3
        movs r0, #0x18                          @ never reached: a clean exit fails the test
        ldr r1, =0x20026
        bkpt 0xab
        b .
END program_end
