@ B1.5.19 Wait For Interrupt: WFI returns when an exception becomes pending that would
@ pre-empt were PRIMASK clear, without taking it while PRIMASK is set; a WFI with such an
@ exception already pending returns at once; without PRIMASK the exception is taken and
@ execution goes on after the WFI.
        .include "conformance.inc"

        .text
FUNC test_main
        push {r4-r11, lr}
        STORE SYST_RVR, 0x00FFFFFF              @ no second wrap before the handler stops it
        STORE SYST_CVR, 0
        cpsid i
        STORE SYST_CSR, 7
        wfi
        RECMM ICSR, (1 << 26), "PENDSTSET after waking"
        RECM ticks, "ticks after waking"
        cpsie i
        isb
        RECM ticks, "ticks after CPSIE"

        STORE NVIC_ISER0, 1
        cpsid i
        STORE NVIC_ISPR0, 1
        BARRIER
        wfi                                     @ IRQ0 already pending: no wait
        RECMM NVIC_ISPR0, 1, "IRQ0 still pending after WFI"
        cpsie i
        isb

        STORE SYST_CVR, 0
        STORE SYST_CSR, 7
        wfi                                     @ woken and taken
        RECM ticks, "ticks after WFI with interrupts on"
        pop {r4-r11, pc}
END test_main

FUNC systick_handler
        b stop_tick
END systick_handler

FUNC irq0_handler
        RECI 0x10, "IRQ0 taken"
        bx lr
END irq0_handler
