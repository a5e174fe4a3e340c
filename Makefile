# Front door over CMake: firmware image (cross) and virtual board + tests (host).
BUILD    := build
FW_DIR   := $(BUILD)/firmware
SIM_DIR  := $(BUILD)/sim
MAKEFLAGS += --no-print-directory
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
ELF      := $(FW_DIR)/quenza.elf

SAN_DIR  := $(BUILD)/sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# GCC warns that ASan's instrumentation can make -Wmaybe-uninitialized misfire, and GCC 12
# does on libstdc++'s own <regex> and std::function: the warning stays on in the main build.
SAN_CXXFLAGS := $(SAN_FLAGS) -Wno-maybe-uninitialized
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZERS  := elf scenario sensor_value time gdb gdb_stream state

SOAK_SECONDS ?= 3600
SOAK_SEED ?=

.PHONY: all build firmware sim quenza-sim test-deps test test-sanitize soak run flash lint fuzz deps clean bench

all: build

# What `make run` needs; the tests add their own group (frameworks, reference machine, the
# instruments' real clients, a browser).
deps:
	@tools/install-deps.sh run

test-deps:
	@tools/install-deps.sh run test

build: firmware sim

firmware: deps
	@cmake -S . -B $(FW_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FW_DIR) -j $(JOBS)

# The board, every test, benchmark and test program.
sim: firmware test-deps
	@cmake -S . -B $(SIM_DIR) -DQUENZA_FIRMWARE_DIR=$(abspath $(FW_DIR)) -DQUENZA_TESTS=ON >/dev/null
	@cmake --build $(SIM_DIR) -j $(JOBS)

# The command alone (a build that has the tests keeps them).
quenza-sim: firmware
	@cmake -S . -B $(SIM_DIR) -DQUENZA_FIRMWARE_DIR=$(abspath $(FW_DIR)) >/dev/null
	@cmake --build $(SIM_DIR) -j $(JOBS) --target quenza-sim

test: build
	@ctest --test-dir $(SIM_DIR) --output-on-failure -j $(JOBS)

# The board and every test again in a build of their own under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the test that caused it.
test-sanitize: firmware test-deps
	@cmake -S . -B $(SAN_DIR) -DQUENZA_FIRMWARE_DIR=$(abspath $(FW_DIR)) -DQUENZA_TESTS=ON \
	  -DCMAKE_CXX_FLAGS="$(SAN_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS)
	@ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

# The figures: board speed, flash against a floor image, sampling, accuracy, cycle period,
# stack and heap; printed and written to build/bench/results.json.
bench: build
	@mkdir -p $(BUILD)/bench
	@$(SIM_DIR)/sim/bench/quenza_bench $(ELF) $(FW_DIR)/quenza_floor.elf $(FW_DIR)/quenza.map \
	  $(BUILD)/bench/results.json $(FW_DIR)/quenza_crc.elf $(FW_DIR)/quenza_mix.elf

# The firmware on the default bench, ten simulated seconds paced to the wall clock.
run: quenza-sim
	@$(SIM_DIR)/quenza-sim --duration 10 --speed 1 $(ELF)

# clang-format, cppcheck and clang-tidy on our own code (host and firmware). Their packages
# are not in the core set, so the check comes before the build.
lint:
	@tools/install-deps.sh --check lint
	@$(MAKE) build
	@LINT_JOBS=$(JOBS) tools/lint.sh $(SIM_DIR) $(FW_DIR)

# The firmware for SOAK_SECONDS (an hour) on a bench that changes at random (SOAK_SEED, or a
# printed random seed), checked against what the sensors were set to.
soak: build
	@$(SIM_DIR)/tests/soak/firmware_soak $(ELF) $(SOAK_SECONDS) $(SOAK_SEED)

# Each libFuzzer harness for FUZZ_SECONDS, one after the other (one core).
fuzz:
	@tools/install-deps.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) -DQUENZA_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZERS)

# Writes the image to a board on an ST-LINK: OpenOCD if present, else st-flash.
FLASHER = $(shell command -v openocd || command -v st-flash)
flash:
	@[ -n "$(FLASHER)" ] || { echo "flash: no openocd or st-flash: install the Debian package" \
	  "openocd (tools/install-deps.sh flash) or stlink-tools" >&2; exit 1; }
	@$(MAKE) firmware
	@case "$(FLASHER)" in \
	  *openocd) openocd -f interface/stlink.cfg -f target/stm32f4x.cfg \
	    -c "program $(ELF) verify reset exit" ;; \
	  *) st-flash --reset write $(FW_DIR)/quenza.bin 0x08000000 ;; \
	esac

clean:
	rm -rf $(BUILD)
