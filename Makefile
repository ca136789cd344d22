# The front door: `make demo` renders the bundled sample, `make test` builds
# everything from scratch and runs every test, native and Windows.
JOBS ?= $(shell nproc)
# Keep the sub-makes CMake runs from announcing every folder they enter.
MAKEFLAGS += --no-print-directory
FUZZ_SECONDS ?= 300

.PHONY: all deps test format-check test-linux test-windows test-sanitize test-fuzz demo bench plate-report fuzz format clean

all: test

deps:
	@cmake/install-deps.sh

# The sweep's own count, shown again after CTest (which keeps passing tests quiet).
SWEEP = FaultSweep.EveryHostCallFailsInTurn

test: deps format-check test-linux test-windows test-sanitize test-fuzz

# Every C++ file as clang-format would write it; a difference fails the run.
format-check:
	@clang-format --dry-run --Werror $$(git ls-files '*.h' '*.cpp') && echo "format: clean"

test-linux:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)
	ctest --preset linux -j $(JOBS)
	@build/linux/bin/reliability_fault_sweep_test --gtest_filter=$(SWEEP) | grep '^fault sweep' | sed 's/^/linux: /'

test-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)
	@cmake/wine-run.sh build/windows/bin/reliability_fault_sweep_test.exe --gtest_filter=$(SWEEP) \
	  | grep '^fault sweep' | sed 's/^/windows: /'

test-sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The render fuzzer, built with the sanitizers, for a bounded time from the
# committed corpus (ctest above ran each committed input once). New inputs go
# to a fresh folder; a crash input lands in build/sanitize/fuzz-crashes/, to
# be added to tests/fuzz/corpus/ once mended.
FUZZ = build/sanitize/bin/render_fuzz
FUZZ_RUN = mkdir -p build/sanitize/fuzz-crashes && \
  $(FUZZ) -timeout=20 -artifact_prefix=build/sanitize/fuzz-crashes/

test-fuzz: test-sanitize
	rm -rf build/sanitize/fuzz-test-corpus && mkdir -p build/sanitize/fuzz-test-corpus
	@echo "render_fuzz for 55 seconds (log: build/sanitize/fuzz-test.log)"
	@$(FUZZ_RUN) -max_total_time=55 build/sanitize/fuzz-test-corpus tests/fuzz/corpus \
	  >build/sanitize/fuzz-test.log 2>&1 || { cat build/sanitize/fuzz-test.log; exit 1; }
	@grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' build/sanitize/fuzz-test.log

# make fuzz [FUZZ_SECONDS=n]: fuzzes for longer, keeping its corpus between runs.
fuzz:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS) --target render_fuzz
	mkdir -p build/sanitize/fuzz-corpus
	$(FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS) build/sanitize/fuzz-corpus tests/fuzz/corpus

# Builds the tool and the module, renders the bundled sample pair into out/.
demo: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen-render Morvalen
	@mkdir -p out
	build/linux/bin/morvalen-render samples/greenscreen.png --clean-plate samples/clean_plate.png \
	  -o out/result.png --compare out/compare.png
	@# No clean plate shot: --clean-plate auto makes one from the frame itself,
	@# and from a locked-off sequence in which the subject walks across.
	build/linux/bin/morvalen-render samples/greenscreen.png --clean-plate auto \
	  --write-plate out/plate_from_shot.png -o out/result_plate_from_shot.png \
	  --compare out/compare_plate_from_shot.png
	build/linux/bin/morvalen-render samples/walk.####.png --frames 1001-1006 --clean-plate auto \
	  --write-plate out/walk_plate.png -o out/walk_even.####.png --compare out/walk_compare.####.png

# Builds morvalen-plate's report, generates its shots (build/plate-report/)
# and measures the plates it makes against their true plates: error where
# measured and where filled, the screen's flatness after the effect, and the
# robust sample colour. Fails when a figure misses its target.
plate-report: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen-plate-report morvalen-make-samples Morvalen
	@rm -rf build/plate-report && mkdir -p build/plate-report
	@build/linux/bin/morvalen-make-samples --figures build/plate-report >/dev/null
	build/linux/bin/morvalen-plate-report build/plate-report

# Builds the benchmarks and the module and runs them: each kernel through the
# simulated host, in turn with the host's copy of the same frame, and the
# literal reference; the table at the end gives kernel ÷ copy per case.
# BENCH_ARGS passes Google Benchmark options, e.g. --benchmark_filter=3840.
BENCH_ARGS ?=
bench: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen_bench Morvalen
	build/linux/bin/morvalen_bench $(BENCH_ARGS)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build out
