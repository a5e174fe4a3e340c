@ Start-up shared by the conformance programs: the vector table, the reset entry that
@ calls the program's test_main, the record, and the end of a run. At record_done the
@ record is complete; on the board the harness stops there, on the reference machine the
@ code goes on to print the record on USART1 and leave through semihosting.
        .include "conformance.inc"

        .equ RCC_APB2ENR, 0x40023844
        .equ USART1_SR, 0x40011000
        .equ USART1_DR, 0x40011004
        .equ USART1_BRR, 0x40011008
        .equ USART1_CR1, 0x4001100C
        .equ RECORD_WORDS, 128

        .macro VECTOR name
        .word \name
        .weak \name
        .thumb_set \name, unexpected_exception
        .endm

        .section .vectors, "a"
        .global vectors
vectors:
        .word _stack_top
        .word reset_handler
        VECTOR nmi_handler
        VECTOR hardfault_handler
        VECTOR memmanage_handler
        VECTOR busfault_handler
        VECTOR usagefault_handler
        .word 0, 0, 0, 0
        VECTOR svc_handler
        VECTOR debugmon_handler
        .word 0
        VECTOR pendsv_handler
        VECTOR systick_handler
        VECTOR irq0_handler
        VECTOR irq1_handler
        VECTOR irq2_handler
        VECTOR irq3_handler
        VECTOR irq4_handler
        VECTOR irq5_handler
        VECTOR irq6_handler
        VECTOR irq7_handler

        .bss
        .align 3
        .global record, record_tags, record_count
record_count: .space 4
        .space 4
record: .space 4 * RECORD_WORDS
record_tags: .space 4 * RECORD_WORDS
        .global resume_at
resume_at: .space 4
        .global ticks
ticks: .space 4

        .text
FUNC reset_handler
        ldr r0, =__bss_start
        ldr r1, =__bss_end
        movs r2, #0
1:      cmp r0, r1
        bhs 2f
        str r2, [r0], #4
        b 1b
2:      bl test_main
        b finish
END reset_handler

@ r0: tag, r1: value. Changes no flags (the caller's may be under test) and no FP state.
FUNC record_word
        ldr r2, =record_count
        ldr r3, [r2]
        ldr r12, =record
        str r1, [r12, r3, lsl #2]
        ldr r12, =record_tags
        str r0, [r12, r3, lsl #2]
        add r3, r3, #1
        and r3, r3, #(RECORD_WORDS - 1)   @ wraps rather than overruns; the count shows it
        str r3, [r2]
        bx lr
END record_word

@ An exception the program did not expect: its number and the fault status end the record.
FUNC unexpected_exception
        mrs r0, ipsr
        REC r0, "unexpected exception"
        RECM CFSR, "CFSR"
        RECM HFSR, "HFSR"
        b finish
END unexpected_exception

@ A fault handler for programs that provoke faults: records the exception, the fault
@ status, the fault address where it is valid and the stacked PC and xPSR, clears the
@ status and resumes at the address EXPECT_FAULT gave, in Thumb state outside any IT block.
FUNC recover_fault
        tst lr, #4
        ite eq
        mrseq r0, msp
        mrsne r0, psp
        mrs r1, ipsr
        REC r1, "fault: exception"
        ldr r2, =CFSR
        ldr r1, [r2]
        REC r1, "fault: CFSR"
        str r1, [r2]
        tst r1, #(1 << 15)
        beq 1f
        RECM BFAR, "fault: BFAR"
1:      tst r1, #(1 << 7)
        beq 2f
        RECM MMFAR, "fault: MMFAR"
2:      ldr r2, =HFSR
        ldr r1, [r2]
        REC r1, "fault: HFSR"
        str r1, [r2]
        ldr r1, [r0, #24]
        REC r1, "fault: stacked PC"
        ldr r1, [r0, #28]
        REC r1, "fault: stacked xPSR"
        ldr r2, =0x0600FC00             @ IT bits
        bic r1, r1, r2
        orr r1, r1, #(1 << 24)
        str r1, [r0, #28]
        ldr r2, =resume_at
        ldr r1, [r2]
        str r1, [r0, #24]
        bx lr
END recover_fault

@ r0: an exception frame; its eight words go into the record.
FUNC record_frame
        push {r4, lr}
        mov r4, r0
        ldr r1, [r4, #0]
        REC r1, "frame R0"
        ldr r1, [r4, #4]
        REC r1, "frame R1"
        ldr r1, [r4, #8]
        REC r1, "frame R2"
        ldr r1, [r4, #12]
        REC r1, "frame R3"
        ldr r1, [r4, #16]
        REC r1, "frame R12"
        ldr r1, [r4, #20]
        REC r1, "frame LR"
        ldr r1, [r4, #24]
        REC r1, "frame PC"
        ldr r1, [r4, #28]
        REC r1, "frame xPSR"
        pop {r4, pc}
END record_frame

@ A SysTick handler's work for the programs that wait on it: stop the timer, count.
FUNC stop_tick
        STORE SYST_CSR, 0
        ldr r0, =ticks
        ldr r1, [r0]
        add r1, r1, #1
        str r1, [r0]
        bx lr
END stop_tick

FUNC finish
        .global record_done
record_done:
        cpsid i
        bl print_record
        bl program_end
        b .
END finish

@ "record" line, then one "<tag> <value>" line per word, then "end <count>".
FUNC print_record
        push {r4-r7, lr}
        ldr r0, =RCC_APB2ENR
        ldr r1, [r0]
        orr r1, r1, #(1 << 4)
        str r1, [r0]
        ldr r0, =USART1_BRR
        movs r1, #0x10                  @ fastest rate: only the board times frames
        str r1, [r0]
        ldr r0, =USART1_CR1
        ldr r1, =(1 << 13) | (1 << 3)   @ UE, TE
        str r1, [r0]
        ldr r0, =text_record
        bl put_string
        ldr r4, =record_count
        ldr r4, [r4]
        movs r5, #0
1:      cmp r5, r4
        bhs 2f
        ldr r6, =record_tags
        ldr r0, [r6, r5, lsl #2]
        bl put_hex
        movs r0, #' '
        bl put_char
        ldr r6, =record
        ldr r0, [r6, r5, lsl #2]
        bl put_hex
        movs r0, #'\n'
        bl put_char
        adds r5, #1
        b 1b
2:      ldr r0, =text_end
        bl put_string
        mov r0, r4
        bl put_hex
        movs r0, #'\n'
        bl put_char
        ldr r0, =USART1_SR
3:      ldr r1, [r0]
        tst r1, #(1 << 6)               @ TC: the last frame has left
        beq 3b
        pop {r4-r7, pc}
END print_record

FUNC put_char                           @ r0: byte
        ldr r1, =USART1_SR
1:      ldr r2, [r1]
        tst r2, #(1 << 7)               @ TXE
        beq 1b
        str r0, [r1, #4]
        bx lr
END put_char

FUNC put_string                         @ r0: NUL-terminated text
        push {r4, lr}
        mov r4, r0
1:      ldrb r0, [r4], #1
        cbz r0, 2f
        bl put_char
        b 1b
2:      pop {r4, pc}
END put_string

FUNC put_hex                            @ r0: word, as eight hex digits
        push {r4, r5, lr}
        mov r4, r0
        movs r5, #28
1:      lsr r0, r4, r5
        and r0, r0, #0xF
        cmp r0, #10
        ite lo
        addlo r0, r0, #'0'
        addhs r0, r0, #('a' - 10)
        bl put_char
        subs r5, #4
        bpl 1b
        pop {r4, r5, pc}
END put_hex

@ Semihosting SYS_EXIT with ADP_Stopped_ApplicationExit: the reference machine exits 0.
        .weak program_end
FUNC program_end
        movs r0, #0x18
        ldr r1, =0x20026
        bkpt 0xab
        b .
END program_end

        .section .rodata
text_record: .asciz "record\n"
text_end: .asciz "end "
