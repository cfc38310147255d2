# Front door: `make run` and `make test` set up, build and go.
# PRESET picks the CMake preset (release, debug, asan, tsan); ARGS go to the program.
PRESET ?= release
ARGS ?=
BUILD := build/$(PRESET)

# ccache hits across checkouts in different folders (a CI clone reuses this one's work).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BIN := $(BUILD)/src/qaro-connect

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

run: build
	$(BIN) $(ARGS)

test: build
	ctest --preset $(PRESET)

bench: PRESET = release
bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build
