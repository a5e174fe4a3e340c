# Firmware image for the STM32F401CC: quenza.elf with .bin, .hex and .map beside it, and the
# relocatable objects of the main program and the ranging module as deliverables.

# The optimisation is part of the firmware's design (it sets the ranging loop's sampling
# interval), so it does not follow the build type.
set(QUENZA_FIRMWARE_OPT "-Og" CACHE STRING "Optimisation level of the firmware")
foreach(lang C CXX ASM)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "")
  endforeach()
endforeach()

# The cross compiler's C library and C++ runtime come in four packages besides the compiler:
# headers and newlib-nano-built libraries of each. The first build must not find out late.
include(${CMAKE_CURRENT_LIST_DIR}/Prerequisites.cmake)
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)
function(quenza_check_cross_runtime)
  check_c_source_compiles("#include <stdio.h>\nint main(void) { return 0; }"
                          QUENZA_CROSS_LIBC_HEADERS)
  quenza_require(QUENZA_CROSS_LIBC_HEADERS libnewlib-dev "arm-none-eabi-gcc finds no <stdio.h>")
  check_cxx_source_compiles("#include <cstdint>\nint main() { return std::uint8_t{}; }"
                            QUENZA_CROSS_CXX_HEADERS)
  quenza_require(QUENZA_CROSS_CXX_HEADERS libstdc++-arm-none-eabi-dev
                 "arm-none-eabi-g++ finds no <cstdint>")
  # These probes link, against newlib-nano and its system-call stubs.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  set(CMAKE_REQUIRED_LINK_OPTIONS --specs=nano.specs --specs=nosys.specs)
  check_c_source_compiles("int main(void) { return 0; }" QUENZA_CROSS_LIBC)
  quenza_require(QUENZA_CROSS_LIBC libnewlib-arm-none-eabi
                 "arm-none-eabi-gcc cannot link a program against newlib-nano")
  set(CMAKE_REQUIRED_FLAGS "-fno-exceptions -fno-rtti")
  check_cxx_source_compiles("int main() { return 0; }" QUENZA_CROSS_CXX_RUNTIME)
  quenza_require(QUENZA_CROSS_CXX_RUNTIME libstdc++-arm-none-eabi-newlib
                 "arm-none-eabi-g++ cannot link a program against newlib-nano's libstdc++")
endfunction()
quenza_check_cross_runtime()

set(QUENZA_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/STM32F401CCUX_FLASH.ld)

set(CMAKE_CXX_EXTENSIONS OFF)

# Flags shared by every module, and by the link.
add_library(quenza_firmware_options INTERFACE)
target_compile_definitions(quenza_firmware_options INTERFACE STM32F401xC USE_HAL_DRIVER DEBUG)
target_compile_features(quenza_firmware_options INTERFACE cxx_std_20)
target_compile_options(quenza_firmware_options INTERFACE
  ${QUENZA_FIRMWARE_OPT} -g3
  -ffunction-sections -fdata-sections
  # Each function's frame in a .su file beside its object: the stack depth test reads them.
  -fstack-usage
  -Wall -Wextra -Werror
  --specs=nano.specs
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_include_directories(quenza_firmware_options INTERFACE
  ${CMAKE_SOURCE_DIR}/Core/Inc
  ${CMAKE_SOURCE_DIR}/Core/Liberias
  ${CMAKE_SOURCE_DIR}/Drivers/STM32F4xx_HAL_Driver/Inc
  ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/ST/STM32F4xx/Include
  ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Include)
target_link_options(quenza_firmware_options INTERFACE
  -T${QUENZA_LINKER_SCRIPT}
  --specs=nano.specs -u _printf_float
  -static
  -Wl,--gc-sections
  -Wl,--print-memory-usage
  -Wl,--no-warn-rwx-segments)
set_property(TARGET quenza_firmware_options APPEND PROPERTY INTERFACE_LINK_DEPENDS
  ${QUENZA_LINKER_SCRIPT})

# The two deliverable modules are object libraries so their objects can be handed out.
add_library(quenza_main OBJECT Core/Src/main.cpp)
add_library(quenza_ecoping OBJECT Core/Liberias/ECOPING.cpp)
foreach(module quenza_main quenza_ecoping)
  target_link_libraries(${module} PRIVATE quenza_firmware_options)
endforeach()

add_executable(quenza
  Core/Src/stm32f4xx_hal_msp.cpp
  Core/Src/stm32f4xx_it.cpp
  Core/Src/syscalls.cpp
  Core/Src/sysmem.cpp
  Core/Src/system_stm32f4xx.cpp
  Core/Startup/startup_stm32f401ccux.cpp
  Core/Liberias/delays.cpp
  Core/Liberias/uart.cpp
  Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal.cpp
  Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_cortex.cpp
  Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_gpio.cpp
  Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_rcc.cpp
  Drivers/STM32F4xx_HAL_Driver/Src/stm32f4xx_hal_uart.cpp
  $<TARGET_OBJECTS:quenza_main>
  $<TARGET_OBJECTS:quenza_ecoping>)
target_link_libraries(quenza PRIVATE quenza_firmware_options)
set_target_properties(quenza PROPERTIES SUFFIX ".elf")
target_link_options(quenza PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/quenza.map,--cref)

add_custom_command(TARGET quenza POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:quenza> ${CMAKE_BINARY_DIR}/quenza.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:quenza> ${CMAKE_BINARY_DIR}/quenza.hex
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:quenza_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:quenza_ecoping> ${CMAKE_BINARY_DIR}/ECOPING.o
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:quenza>
  BYPRODUCTS ${CMAKE_BINARY_DIR}/quenza.bin ${CMAKE_BINARY_DIR}/quenza.hex
             ${CMAKE_BINARY_DIR}/main.o ${CMAKE_BINARY_DIR}/ECOPING.o
  VERBATIM)

# An image of its own `main` on the firmware's start-up, runtime library and flags.
function(quenza_image name main)
  add_executable(${name}
    ${main}
    Core/Src/syscalls.cpp
    Core/Src/sysmem.cpp
    Core/Src/system_stm32f4xx.cpp
    Core/Startup/startup_stm32f401ccux.cpp)
  target_link_libraries(${name} PRIVATE quenza_firmware_options)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
endfunction()

# The flash floor: a main that only formats one "%.2f" reading and sends it on USART1 (the
# benchmark compares the image with it).
quenza_image(quenza_floor sim/bench/floor/floor_main.cpp)

# The benchmark's compute-bound image: CRC-32 rounds that touch no peripheral, run on the board
# and on the bare engine alike.
quenza_image(quenza_crc sim/bench/crc/crc_main.cpp)

# The benchmark's mixed compute image (list, matrix, number scanner, CRC-16 under a 1 ms
# SysTick), its work at -O2 as compute benchmarks are built; the host works out its result from
# the same header.
quenza_image(quenza_mix sim/bench/mix/mix_main.cpp)
target_include_directories(quenza_mix PRIVATE ${CMAKE_SOURCE_DIR})
set_source_files_properties(sim/bench/mix/mix_main.cpp PROPERTIES COMPILE_OPTIONS -O2)

# A firmware of another bench: four sensors, three on a shared trigger, each echo timed with
# the DWT's cycle counter (the command's bench-file test runs it).
quenza_image(quenza_four_sensors sim/cli/tests/four_sensors/four_sensors_main.cpp)

# A compute-bound firmware with long serial bursts under a 1 ms SysTick (the command's
# exactness table runs it fast and --exact).
quenza_image(quenza_burst sim/cli/tests/burst/burst_main.cpp)
