# The two everyday commands: `make demo` and `make test`. Other presets: asan, tsan, release, clang.
PRESET ?= debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A ctest regular expression over the case names (folder.Suite.Case), e.g. TESTS=ucm.Acpi; a
# filter that matches no case fails the run.
TESTS ?=

FUZZ_SECONDS ?= 600

.PHONY: all build test demo sweep fuzz fuzz-build soak asan tsan release clang bench windows-check clean

all: build

build:
	cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS) --no-tests=error $(if $(TESTS),-R '$(TESTS)')

demo: build
	./build/$(PRESET)/pdcsim demo

# Every transfer of every canonical scenario failed once in each of three ways (pdcsim sweep).
sweep: build
	./build/$(PRESET)/pdcsim sweep scenarios/*.txt

# The fuzzers (clang, libFuzzer, address + undefined sanitizers), each for FUZZ_SECONDS, from
# seeds written out of the canonical scenarios; the corpora grow in build/fuzz/corpus.
FUZZERS := records acpi resources ioctl
fuzz-build:
	cmake --preset fuzz $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target pdcsim $(addprefix fuzz_,$(FUZZERS))
	python3 fuzz/seeds.py scenarios build/fuzz/corpus build/fuzz/pdcsim

fuzz: fuzz-build
	@for f in $(FUZZERS); do \
	  echo "== fuzz_$$f ($(FUZZ_SECONDS) s)"; \
	  ./build/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build/fuzz/$$f- \
	    build/fuzz/corpus/$$f >build/fuzz/$$f.log 2>&1; rc=$$?; \
	  grep -E '^(Done|stat::new_units_added)' build/fuzz/$$f.log; \
	  if [ $$rc != 0 ]; then tail -n 60 build/fuzz/$$f.log; exit 1; fi; \
	done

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

# Every driver-folder source compiled for x86_64-pc-windows-msvc against the mingw-w64 DDK
# headers (package mingw-w64-x86-64-dev) with the framework layer on top, and the stand-in's
# kernel/DDK layer held to the kit's values and signatures (ci/windows/check.sh).
windows-check:
	./ci/windows/check.sh

clean:
	rm -rf build
