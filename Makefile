# The two everyday commands: `make demo` and `make test`. Other presets: asan, tsan, release, clang.
PRESET ?= debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A ctest regular expression over the case names (folder.Suite.Case), e.g. TESTS=ucm.Acpi; a
# filter that matches no case fails the run.
TESTS ?=

.PHONY: all build test demo sweep asan tsan release clang bench clean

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

asan tsan release clang:
	$(MAKE) test PRESET=$@

bench:
	$(MAKE) build PRESET=release
	./build/release/pdc_bench

clean:
	rm -rf build
