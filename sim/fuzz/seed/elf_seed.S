@ The ELF seeds: corpus/elf/tiny.elf is this, linked with seed/elf_seed.ld and -z max-page-size=16;
@ tiny-stripped.elf is the same without symbols. Small on purpose, so mutations stay cheap.
        .syntax unified
        .cpu cortex-m4
        .thumb
        .eabi_attribute Tag_ABI_VFP_args, 1
        .section .isr_vector, "a"
        .word 0x20010000
        .word reset + 1
        .rept 14
        .word spin + 1
        .endr
        .text
        .thumb_func
        .global reset
        .type reset, %function
reset:  ldr r0, =value
        ldr r1, [r0]
        b reset
        .size reset, . - reset
        .thumb_func
        .type spin, %function
spin:   b spin
        .size spin, . - spin
        .data
        .global value
value:  .word 42
