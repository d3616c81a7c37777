# sonvel: the two commands first.
#   make run     build everything and run the image on the simulated board
#   make test    build everything and run every test
# Every target runs scripts/bootstrap first, which installs missing Debian packages.

MAKEFLAGS += --no-print-directory

TIME  ?= 15
SCENE ?= demo
SIM_ARGS ?=

FIRMWARE_DIR := build/firmware
HOST_DIR     := build/host
SIM          := $(HOST_DIR)/sim/sonvel-sim
ELF          := $(FIRMWARE_DIR)/sonvel.elf

.PHONY: all bootstrap build firmware host test run report bench flash clean

all: build

bootstrap:
	@scripts/bootstrap

firmware: bootstrap
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware

host: bootstrap
	@cmake --preset host >/dev/null
	@cmake --build --preset host

build: firmware host

test: build
	@ctest --preset host

# TIME=0 runs for ever (until Ctrl-C).
run: build
	@$(SIM) --scene $(SCENE) $(if $(filter 0,$(TIME)),,--time $(TIME)) $(SIM_ARGS) $(ELF)

report: build
	@$(HOST_DIR)/tools/sonvel-report $(ELF) $(HOST_DIR)/report.json

bench: build
	@$(HOST_DIR)/bench/sonvel-bench

# Writes the image to a LaunchPad on USB: lm4flash by default, FLASHER=openocd for OpenOCD.
FLASHER ?= lm4flash
flash: firmware
	@scripts/bootstrap --flash
ifeq ($(FLASHER),openocd)
	openocd -f board/ek-tm4c123gxl.cfg -c "program $(ELF) verify reset exit"
else
	lm4flash $(FIRMWARE_DIR)/sonvel.bin
endif

clean:
	rm -rf build
