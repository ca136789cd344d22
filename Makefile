# The front door: `make demo` renders the bundled sample, `make test` builds
# everything from scratch and runs every test, native and Windows.
JOBS ?= $(shell nproc)

.PHONY: all deps test test-linux test-windows test-sanitize demo bench fuzz format clean

all: test

deps:
	@cmake/install-deps.sh

test: deps test-linux test-windows test-sanitize

test-linux:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)
	ctest --preset linux -j $(JOBS)

test-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows -j $(JOBS)

test-sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Builds the tool and the module, renders the bundled sample pair into out/.
demo: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target morvalen-render Morvalen
	@mkdir -p out
	build/linux/bin/morvalen-render samples/greenscreen.png --clean-plate samples/clean_plate.png \
	  -o out/result.png --compare out/compare.png

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build out
