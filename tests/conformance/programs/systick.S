@ B3.3 The system timer, SysTick: SYST_RVR holds 24 bits; a write to SYST_CVR clears it
@ and COUNTFLAG; COUNTFLAG sets when the counter wraps and clears when SYST_CSR is read;
@ with TICKINT the wrap pends SysTick (ICSR.PENDSTSET, cleared by PENDSTCLR) and it is
@ taken once PRIMASK allows. No counts or times are recorded: the reference machine's
@ counter follows the host clock, so the reload value is the largest, leaving no wrap
@ between two reads. A write to SYST_CSR leaves COUNTFLAG as it is.
        .include "conformance.inc"

        .equ PENDSTSET, 1 << 26
        .equ PENDSTCLR, 1 << 25

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SYST_RVR, 0xFFFFFFFF
        RECM SYST_RVR, "RVR after writing all ones"
        STORE SYST_RVR, 0x00FFFFFF              @ long enough that no wrap falls between two reads
        STORE SYST_CVR, 0x1234
        RECM SYST_CVR, "CVR after a write"
        RECM SYST_CSR, "CSR before enabling"
        STORE SYST_CSR, 5                       @ CLKSOURCE, ENABLE
        ldr r4, =SYST_CSR
1:      ldr r0, [r4]
        tst r0, #(1 << 16)
        beq 1b
        REC r0, "CSR once COUNTFLAG is set"
        RECM SYST_CSR, "CSR read again"

        cpsid i
        STORE SYST_CSR, 7                       @ and TICKINT
        ldr r4, =ICSR
2:      ldr r0, [r4]
        tst r0, #PENDSTSET
        beq 2b
        RECMM ICSR, PENDSTSET | (0x1FF << 12), "ICSR with SysTick pending"
        STORE ICSR, PENDSTCLR
        BARRIER
        RECMM ICSR, PENDSTSET | (0x1FF << 12), "ICSR after PENDSTCLR"
3:      ldr r0, [r4]
        tst r0, #PENDSTSET
        beq 3b
        RECM ticks, "ticks before CPSIE"
        cpsie i
        isb
        RECM ticks, "ticks after CPSIE"
        RECM SYST_CSR, "CSR after the handler stopped it"
        pop {r4-r11, pc}
END test_main

FUNC systick_handler
        mrs r0, ipsr
        REC r0, "SysTick taken"
        b stop_tick
END systick_handler
