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

# `make test` runs each fuzzer on a fixed count of inputs from a fixed seed
# and the committed corpora: the same mutations on every machine and every
# run, but where threads make the coverage seen differ (it steers them),
# so test-fuzz fails on a change of ours, not because a time-bounded run
# happened this once to wander into a new library abort (that is `make
# fuzz`'s to find: a random seed each run, for FUZZ_SECONDS). The counts take
# 10-30 s each on a loaded machine; FUZZ_TEST_CEILING only stops a far slower
# one early (its "Done N runs" line then shows fewer). New inputs go to a
# fresh folder; a crash input lands in build/sanitize/fuzz-crashes/, to be
# added to the fuzzer's corpus once mended.
FUZZ_SEED ?= 20261224
FUZZ_TEST_CEILING ?= 60
FUZZ_RUNS_render = 30000
FUZZ_RUNS_plate_render = 4000
# $(call FUZZ_FIXED,name): the seed and the count of inputs of name_fuzz in `make test`.
FUZZ_FIXED = -seed=$(FUZZ_SEED) -runs=$(FUZZ_RUNS_$(1)) -max_total_time=$(FUZZ_TEST_CEILING)

# The render fuzzer, built with the sanitizers (ctest above ran each
# committed input once).
FUZZ = build/sanitize/bin/render_fuzz
CRASHES = $(CURDIR)/build/sanitize/fuzz-crashes
FUZZ_RUN = mkdir -p $(CRASHES) && $(FUZZ) -timeout=20 -artifact_prefix=$(CRASHES)/
# Morvalen Plate's render fuzzer, from tests/fuzz/plate_corpus.
PLATE_FUZZ_RUN = mkdir -p $(CRASHES) && build/sanitize/bin/plate_render_fuzz -timeout=20 \
  -rss_limit_mb=2560 -artifact_prefix=$(CRASHES)/

# The tool fuzzers (tests/fuzz/tools), each from its committed corpus
# (tests/fuzz/tool_corpus/NAME) and the hostile files of tests/data/hostile,
# in a folder of its own (they write the files they read), each with its
# count of inputs in `make test` (name:count); a crash input lands in
# build/sanitize/fuzz-crashes/.
TOOL_FUZZ_RUNS = pipl:8000 frames:8000 sample:900 command_line:900 plate:2000 image:700
TOOL_FUZZERS = $(foreach p,$(TOOL_FUZZ_RUNS),$(firstword $(subst :, ,$(p))))
FUZZ_ENV = LSAN_OPTIONS=suppressions=$(CURDIR)/tests/fuzz/lsan.supp:fast_unwind_on_malloc=0
# $(call TOOL_FUZZ,name,seconds,corpus folder[,more flags]): one tool fuzzer's
# run, its log beside the corpus.
TOOL_FUZZ = mkdir -p $(CRASHES) $(3)/work && cd $(3)/work && \
  $(FUZZ_ENV) $(CURDIR)/build/sanitize/bin/$(1)_fuzz -timeout=20 -rss_limit_mb=2560 \
  -artifact_prefix=$(CRASHES)/ -max_total_time=$(2) -print_final_stats=1 $(4) \
  .. $(CURDIR)/tests/fuzz/tool_corpus/$(1) $(CURDIR)/tests/data/hostile

test-fuzz: test-sanitize
	rm -rf build/sanitize/fuzz-test-corpus && mkdir -p build/sanitize/fuzz-test-corpus
	@echo "render_fuzz: $(FUZZ_RUNS_render) inputs, seed $(FUZZ_SEED) (log: build/sanitize/fuzz-test.log)"
	@$(FUZZ_RUN) $(call FUZZ_FIXED,render) build/sanitize/fuzz-test-corpus tests/fuzz/corpus \
	  >build/sanitize/fuzz-test.log 2>&1 || { cat build/sanitize/fuzz-test.log; exit 1; }
	@grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' build/sanitize/fuzz-test.log
	rm -rf build/sanitize/fuzz-test-plate-corpus && mkdir -p build/sanitize/fuzz-test-plate-corpus
	@echo "plate_render_fuzz: $(FUZZ_RUNS_plate_render) inputs, seed $(FUZZ_SEED) (log: build/sanitize/fuzz-test-plate.log)"
	@$(PLATE_FUZZ_RUN) $(call FUZZ_FIXED,plate_render) build/sanitize/fuzz-test-plate-corpus \
	  tests/fuzz/plate_corpus >build/sanitize/fuzz-test-plate.log 2>&1 \
	  || { cat build/sanitize/fuzz-test-plate.log; exit 1; }
	@grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' build/sanitize/fuzz-test-plate.log
	@for p in $(TOOL_FUZZ_RUNS); do \
	  f=$${p%%:*}; n=$${p#*:}; d=build/sanitize/fuzz-test-tool-$$f; rm -rf $$d; \
	  echo "$${f}_fuzz: $$n inputs, seed $(FUZZ_SEED) (log: $$d.log)"; \
	  ( $(call TOOL_FUZZ,$${f},$(FUZZ_TEST_CEILING),$(CURDIR)/$$d,-seed=$(FUZZ_SEED) -runs=$$n) ) \
	    >$$d.log 2>&1 || { cat $$d.log; exit 1; }; \
	  grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' $$d.log; \
	done

# make fuzz [FUZZERS="render image …"] [FUZZ_SECONDS=n]: fuzzes each for
# longer, one after the other, keeping its corpus between runs.
FUZZERS ?= render plate_render $(TOOL_FUZZERS)
fuzz:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZERS))
	@for f in $(FUZZERS); do \
	  d=$(CURDIR)/build/sanitize/fuzz-corpus-$$f; mkdir -p $$d; \
	  if [ $$f = render ]; then \
	    $(FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS) $$d tests/fuzz/corpus || exit 1; \
	  elif [ $$f = plate_render ]; then \
	    $(PLATE_FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS) $$d tests/fuzz/plate_corpus || exit 1; \
	  else \
	    ( $(call TOOL_FUZZ,$${f},$(FUZZ_SECONDS),$$d) ) || exit 1; \
	  fi; \
	done

# Builds the tool and the module, renders the bundled sample pair into out/.
demo: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen-render morvalen-plate Morvalen MorvalenPlate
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
	@# The same plate made in the host: Morvalen Plate with Frames 6, run in the
	@# simulated host; its coverage view beside it. It equals out/walk_plate.png.
	build/linux/bin/morvalen-plate samples/walk.####.png --frames 1001-1006 --effect \
	  -o out/walk_plate_effect.png --mask out/walk_coverage_effect.png
	cmp out/walk_plate.png out/walk_plate_effect.png && echo "the plate made in the host is the same"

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
# Then Morvalen Plate from 1 and 8 frames of a 4K shot against the copy of a
# frame, with its working memory (x_copy, working_MB, working_x_output).
# BENCH_ARGS passes Google Benchmark options, e.g. --benchmark_filter=3840.
BENCH_ARGS ?=
PLATE_BENCH_ARGS ?=
bench: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen_bench morvalen_plate_bench Morvalen MorvalenPlate
	build/linux/bin/morvalen_bench $(BENCH_ARGS)
	build/linux/bin/morvalen_plate_bench $(PLATE_BENCH_ARGS)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build out
