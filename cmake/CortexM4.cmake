# The code generation flags for the STM32F401's Cortex-M4F: Thumb-2, FPv4-SP, hard-float
# ABI. The firmware's toolchain and every test program the host build assembles take them
# from here (tools/lint.sh reads the list line as it stands).
set(QUENZA_CPU_FLAGS_LIST -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
list(JOIN QUENZA_CPU_FLAGS_LIST " " QUENZA_CPU_FLAGS)
