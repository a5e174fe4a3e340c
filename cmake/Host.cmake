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

include(${CMAKE_CURRENT_LIST_DIR}/Prerequisites.cmake)
find_package(PkgConfig QUIET)
quenza_require(PKG_CONFIG_FOUND pkgconf "no pkg-config")
pkg_check_modules(UNICORN QUIET IMPORTED_TARGET unicorn)
quenza_require(UNICORN_FOUND libunicorn-dev "pkg-config finds no unicorn")
pkg_check_modules(LIBELF QUIET IMPORTED_TARGET libelf)
quenza_require(LIBELF_FOUND libelf-dev "pkg-config finds no libelf")
pkg_check_modules(LIBDW QUIET IMPORTED_TARGET libdw)
quenza_require(LIBDW_FOUND libdw-dev "pkg-config finds no libdw")
find_package(yaml-cpp QUIET)
quenza_require(yaml-cpp_FOUND libyaml-cpp-dev "no CMake package yaml-cpp")
find_package(CLI11 QUIET)
quenza_require(CLI11_FOUND libcli11-dev "no CMake package CLI11")
# The web bench's HTTP server.
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
quenza_require(HTTPLIB_FOUND libcpp-httplib-dev "pkg-config finds no cpp-httplib")
find_package(Threads REQUIRED)
# The fuzzing build holds the harnesses and nothing else.
option(QUENZA_FUZZ "Build the libFuzzer harnesses (with clang) instead of the board" OFF)
if(QUENZA_FUZZ)
  add_subdirectory(sim/fuzz)
  return()
endif()

# The tests and their tools are a build of their own: `make run` needs only the board.
option(QUENZA_TESTS "Build the tests, the benchmarks and their test programs" OFF)
if(NOT QUENZA_TESTS)
  add_subdirectory(sim)
  return()
endif()

find_package(GTest QUIET)
quenza_require(GTest_FOUND libgtest-dev "no GoogleTest")
# The tests run the cross toolchain on the image and on fixtures of their own.
quenza_require_program(ARM_GCC arm-none-eabi-gcc gcc-arm-none-eabi)
include(${CMAKE_CURRENT_LIST_DIR}/CortexM4.cmake)
foreach(tool readelf nm objdump size)
  string(TOUPPER ${tool} name)
  quenza_require_program(ARM_${name} arm-none-eabi-${tool} binutils-arm-none-eabi)
endforeach()
# The core's conformance suite runs every program on QEMU as well.
quenza_require_program(QEMU_SYSTEM_ARM qemu-system-arm qemu-system-arm)
# The bench instruments are tested with the clients a firmware engineer uses.
quenza_require_program(GDB_MULTIARCH gdb-multiarch gdb-multiarch)
quenza_require_program(SIGROK_CLI sigrok-cli sigrok-cli)
quenza_require_program(SOCAT socat socat)
quenza_require_program(PICOCOM picocom picocom)
quenza_require_program(MINICOM minicom minicom)
# The terminal programs draw on a screen of their own: a tmux session.
quenza_require_program(TMUX tmux tmux)
# A suite's JUnit report is validated against the schema CI systems read.
quenza_require_program(XMLLINT xmllint libxml2-utils)
# The profile is read by valgrind's callgrind_annotate.
quenza_require_program(CALLGRIND_ANNOTATE callgrind_annotate valgrind)

include(GoogleTest)
enable_testing()

add_subdirectory(sim)
add_subdirectory(tests)
