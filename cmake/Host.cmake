# Host build: the virtual board (sim/) and the tests (tests/).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-Wall -Wextra -Werror)

# The firmware build directory that the board's tests load images from.
set(QUENZA_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/firmware" CACHE PATH
    "Build directory of the firmware image")
set(QUENZA_FIRMWARE_ELF "${QUENZA_FIRMWARE_DIR}/quenza.elf")

find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(ARM_READELF arm-none-eabi-readelf REQUIRED)
find_program(ARM_NM arm-none-eabi-nm REQUIRED)
find_program(ARM_OBJDUMP arm-none-eabi-objdump REQUIRED)

include(GoogleTest)
enable_testing()

add_subdirectory(sim)
add_subdirectory(tests)
