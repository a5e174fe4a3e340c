@ B1.5.14 Fault behavior, B3.2.15 Configurable Fault Status Register: each synchronous
@ fault with its handler enabled is taken precisely, with the faulting instruction's
@ address stacked and its UFSR/BFSR bit set: UNDEFINSTR (UDF), DIVBYZERO (UDIV with
@ CCR.DIV_0_TRP), NOCP (an FP instruction with CPACR giving no access), INVSTATE (BLX to
@ an even address: the fault is taken at the target with EPSR.T clear), and a precise
@ BusFault on a load from an unmapped address, with BFAR holding it.
        .include "conformance.inc"

        .text
        RECOVERING usagefault_handler
        RECOVERING busfault_handler

FUNC test_main
        push {r4, lr}
        STORE SHCSR, (1 << 18) | (1 << 17)      @ USGFAULTENA, BUSFAULTENA
        STORE CCR, (1 << 9) | (1 << 4)          @ STKALIGN, DIV_0_TRP
        BARRIER
        RECM SHCSR, "SHCSR enables"
        RECM CCR, "CCR"

        EXPECT_FAULT 1f
        .global at_udf
at_udf: udf #7
1:      RECI 1, "after UDF"

        EXPECT_FAULT 2f
        movs r1, #10
        movs r2, #0
        .global at_udiv
at_udiv:
        udiv r0, r1, r2
2:      RECI 2, "after UDIV by zero"
        STORE CCR, (1 << 9)
        BARRIER
        movs r2, #0
        udiv r0, r1, r2                         @ no trap: the quotient is 0
        REC r0, "UDIV by zero without trap"

        EXPECT_FAULT 3f
        .global at_vadd
at_vadd:
        vadd.f32 s0, s1, s2
3:      RECI 3, "after FP with CPACR off"

        EXPECT_FAULT 4f
        ldr r0, =even_target
        .global at_blx
at_blx: blx r0
4:      RECI 4, "after BLX to an even address"

        EXPECT_FAULT 5f
        ldr r0, =0x30000000
        .global at_load
at_load:
        ldr r1, [r0]
5:      RECI 5, "after load from unmapped"
        RECM SHCSR, "SHCSR at the end"
        pop {r4, pc}
END test_main

        .align 2
        .global even_target
even_target:
        nop
        nop
