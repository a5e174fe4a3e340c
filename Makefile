# Front door over CMake: firmware image (cross) and virtual board + tests (host).
BUILD    := build
FW_DIR   := $(BUILD)/firmware
SIM_DIR  := $(BUILD)/sim
MAKEFLAGS += --no-print-directory
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
ELF      := $(FW_DIR)/quenza.elf

.PHONY: all build firmware sim test run flash lint deps clean bench

all: build

deps:
	@tools/install-deps.sh

build: firmware sim

firmware: deps
	@cmake -S . -B $(FW_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FW_DIR) -j $(JOBS)

sim: firmware
	@cmake -S . -B $(SIM_DIR) -DQUENZA_FIRMWARE_DIR=$(abspath $(FW_DIR)) >/dev/null
	@cmake --build $(SIM_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(SIM_DIR) --output-on-failure -j $(JOBS)

# The figures: board speed, flash against a floor image, sampling, accuracy, cycle period,
# stack and heap; printed and written to build/bench/results.json.
bench: build
	@mkdir -p $(BUILD)/bench
	@$(SIM_DIR)/sim/bench/quenza_bench $(ELF) $(FW_DIR)/quenza_floor.elf $(FW_DIR)/quenza.map \
	  $(BUILD)/bench/results.json

# The firmware on the default bench, ten simulated seconds paced to the wall clock.
run: build
	@$(SIM_DIR)/quenza-sim --duration 10 --speed 1 $(ELF)

# clang-format, cppcheck and clang-tidy on our own code (host and firmware). Their packages
# are not in the core set, so the check comes before the build.
lint:
	@tools/install-deps.sh --check lint
	@$(MAKE) build
	@tools/lint.sh $(SIM_DIR) $(FW_DIR)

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
