@ A3.2.1 Alignment behavior, B3.2.8 CCR: unaligned LDR/LDRH/STR work when CCR.UNALIGN_TRP
@ is clear and give a UsageFault UNALIGNED when it is set; LDRD, LDREX and LDM at an
@ address that is not word-aligned fault whatever UNALIGN_TRP says.
        .include "conformance.inc"

        .bss
        .align 3
buffer: .space 16

        .text
        RECOVERING usagefault_handler
        RECOVERING busfault_handler           @ a fault mistaken for a bus error shows as one

FUNC test_main
        push {r4-r11, lr}
        STORE SHCSR, (1 << 18) | (1 << 17)
        BARRIER
        ldr r4, =buffer
        ldr r0, =0x44332211
        str r0, [r4]
        ldr r0, =0x88776655
        str r0, [r4, #4]
        ldr r1, [r4, #1]
        REC r1, "LDR at +1, no trap"
        ldrh r1, [r4, #3]
        REC r1, "LDRH at +3, no trap"
        ldr r0, =0xCAFEF00D
        str r0, [r4, #9]
        ldr r1, [r4, #8]
        REC r1, "word 8 after STR at +9"
        ldr r1, [r4, #12]
        REC r1, "word 12 after STR at +9"

        EXPECT_FAULT 1f
        add r0, r4, #2
        .global at_ldrd
at_ldrd:
        ldrd r2, r3, [r0]
1:      EXPECT_FAULT 2f
        add r0, r4, #2
        .global at_ldrex
at_ldrex:
        ldrex r1, [r0]
2:      EXPECT_FAULT 3f
        add r0, r4, #2
        .global at_ldm
at_ldm: ldm r0, {r1, r2}
3:
        STORE CCR, (1 << 9) | (1 << 3)          @ UNALIGN_TRP
        BARRIER
        EXPECT_FAULT 4f
        .global at_ldr
at_ldr: ldr r1, [r4, #1]
4:      EXPECT_FAULT 5f
        .global at_ldrh
at_ldrh:
        ldrh r1, [r4, #3]
5:      EXPECT_FAULT 6f
        .global at_str
at_str: str r1, [r4, #2]
6:      ldr r1, [r4, #0]
        REC r1, "word 0 after the trapped STR"
        ldr r1, [r4, #4]
        REC r1, "word 4 after the trapped STR"
        ldr r1, [r4, #4]                        @ aligned: no fault
        REC r1, "aligned LDR with the trap set"
        STORE CCR, (1 << 9)
        BARRIER
        pop {r4-r11, pc}
END test_main
