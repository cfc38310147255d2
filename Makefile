# Front door: `make run` and `make test` set up, build and go.
# PRESET picks the CMake preset (release, debug, asan, tsan); ARGS go to the program.
# `make windows` cross-builds build/windows/qaro-connect.exe; `make windows-test` runs it
# under Wine.
PRESET ?= release
ARGS ?=
BUILD := build/$(PRESET)

# ccache hits across checkouts in different folders (a CI clone reuses this one's work).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BIN := $(BUILD)/src/qaro-connect

.PHONY: all deps configure build run test bench clean windows windows-test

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
	@bash scripts/install-deps.sh bench
	cmake --build --preset release --target relay-link-bench
	bash bench/run.sh $(BUILD)
	$(BUILD)/bench/relay-link-bench 2000 100

# The Windows program: mingw-w64, static OpenSSL built once from Debian's source package
# and kept in build/windows/openssl, Boost headers from Debian.
WIN_BUILD := build/windows

windows:
	@bash scripts/install-deps.sh windows
	bash scripts/build-openssl-mingw.sh $(WIN_BUILD)/openssl
	@test -f $(WIN_BUILD)/build.ninja || cmake --preset windows
	cmake --build --preset windows
	cp $(WIN_BUILD)/src/qaro-connect.exe $(WIN_BUILD)/qaro-connect.exe

# The smoke suite runs the Linux fake engine natively beside the program under Wine.
windows-test: windows
	@$(MAKE) --no-print-directory configure PRESET=release
	cmake --build --preset release --target fake-engine
	python3 tests/windows/smoke.py --exe $(WIN_BUILD)/qaro-connect.exe \
	  --fake-engine build/release/tests/support/fake-engine --work $(WIN_BUILD)/smoke --prefix $(WIN_BUILD)/wine

clean:
	rm -rf build
