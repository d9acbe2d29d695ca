# The two everyday commands: `make demo` and `make test`. Other presets: asan, tsan, release, clang.
PRESET ?= debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A ctest regular expression over the case names (folder.Suite.Case), e.g. TESTS=ucm.Acpi; a
# filter that matches no case fails the run.
TESTS ?=

.PHONY: all build test demo asan tsan release clang bench soak clean

all: build

build:
	cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS) --no-tests=error $(if $(TESTS),-R '$(TESTS)')

demo: build
	./build/$(PRESET)/pdcsim demo

asan tsan release clang:
	$(MAKE) test PRESET=$@

bench:
	$(MAKE) build PRESET=release
	./build/release/pdc_bench

# The long soak in the release preset: CYCLES deterministic cycles and THREADED_CYCLES threaded
# ones, or SECONDS of each instead; SEED replays a round, FAULT_PERCENT sets the fault rate,
# MODE=Deterministic or MODE=Threaded runs one mode only.
CYCLES ?= 1000000
THREADED_CYCLES ?= 2000
SEED ?= $(shell date +%s)
MODE ?= *
soak:
	$(MAKE) build PRESET=release
	PDC_SOAK_CYCLES=$(CYCLES) PDC_SOAK_THREADED_CYCLES=$(THREADED_CYCLES) PDC_SOAK_SECONDS=$(SECONDS) \
	PDC_SOAK_SEED=$(SEED) PDC_SOAK_FAULT_PERCENT=$(FAULT_PERCENT) \
	./build/release/test_stress --gtest_filter='SoakTest.$(MODE)'

clean:
	rm -rf build
