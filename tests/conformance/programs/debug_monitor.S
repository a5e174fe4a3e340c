@ C1.6 Debug system registers (DEMCR, DFSR), C1.7 Debug monitor, A7.7.17 BKPT, B3.2.16
@ HFSR: with no debugger attached and DEMCR.MON_EN set, BKPT is taken by the DebugMonitor
@ exception with DFSR.BKPT set and the BKPT itself as the return address; with MON_EN
@ clear it is a debug event that escalates to HardFault with HFSR.DEBUGEVT.
@
@ Compared with the manual, not the reference machine: QEMU 7.2 keeps no DEMCR (MON_EN
@ reads 0) and turns every BKPT other than semihosting's into a HardFault with
@ HFSR.FORCED instead of DEBUGEVT.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE DEMCR, 1 << 16                    @ MON_EN
        STORE DFSR, 0x1F
        BARRIER
        RECMM DEMCR, 1 << 16, "DEMCR.MON_EN"
        .global at_bkpt
at_bkpt:
        bkpt #0x12
        RECI 0x7EAD, "resumed after BKPT"
        STORE DEMCR, 0
        BARRIER
        .global at_bkpt_no_monitor
at_bkpt_no_monitor:
        bkpt #0x34
        RECI 0x7EAD, "resumed after BKPT with MON_EN clear"
        pop {r4-r11, pc}
END test_main

@ Both handlers step over the BKPT.
FUNC debugmon_handler
        mrs r0, ipsr
        REC r0, "exception taken"
        RECMM DFSR, 0x1F, "DFSR"
        STORE DFSR, 0x1F
        b step_over
END debugmon_handler

FUNC hardfault_handler
        mrs r0, ipsr
        REC r0, "exception taken"
        RECM HFSR, "HFSR"
        STORE HFSR, 0xFFFFFFFF
        STORE DFSR, 0x1F
        b step_over
END hardfault_handler

FUNC step_over
        ldr r0, [sp, #24]
        REC r0, "stacked PC"
        ldrb r1, [r0]
        REC r1, "BKPT immediate"
        add r0, r0, #2
        str r0, [sp, #24]
        bx lr
END step_over

        MANUAL_RECORD
        MANUAL 1 << 16, "DEMCR.MON_EN"
        MANUAL 12, "exception taken"
        MANUAL 0x2, "DFSR"
        MANUAL at_bkpt, "stacked PC"
        MANUAL 0x12, "BKPT immediate"
        MANUAL 0x7EAD, "resumed after BKPT"
        MANUAL 3, "exception taken"
        MANUAL 0x80000000, "HFSR"
        MANUAL at_bkpt_no_monitor, "stacked PC"
        MANUAL 0x34, "BKPT immediate"
        MANUAL 0x7EAD, "resumed after BKPT with MON_EN clear"
        MANUAL_RECORD_END
