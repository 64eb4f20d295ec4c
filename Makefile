# The two commands: `make demo` and `make test`. Both set up a fresh machine.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300

.PHONY: all setup configure build test demo bench bench-analysis clean sanitize memcheck fuzz

all: build

setup:
	@./scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@if [ -x $(BUILD)/tools/quorvel-filter ]; then ./scripts/demo.sh $(BUILD); \
	 else echo "demo: not yet (the command-line tool is still to come)"; fi

# ASan+UBSan build of the library and the tests, run in build-asan.
sanitize: setup
	@./scripts/sanitize.sh

# valgrind memcheck of the C++ test binaries of $(BUILD).
memcheck: build
	@./scripts/valgrind.sh $(BUILD)

# libFuzzer on arbitrary bytes read as OIFITS, for FUZZ_SECONDS, in build-fuzz.
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh

# Benchmarks against plain CFITSIO, memcpy and astropy; results go in
# bench/README.md. Narrow it with e.g. BENCH_SHAPES=100k.
BENCH_SHAPES ?= 1m,100k,20k,wide,tables
bench: build
	@$(BUILD)/bench/quorvel-bench --shape $(BENCH_SHAPES) --markdown
	@$(BUILD)/bench/quorvel-bench-model --shape $(BENCH_SHAPES) --markdown
	@/usr/bin/python3 bench/compare_astropy.py --bench $(BUILD)/bench/quorvel-bench \
	  --model-bench $(BUILD)/bench/quorvel-bench-model \
	  --shape $(BENCH_SHAPES) --markdown
	@/usr/bin/python3 bench/compare_python.py --bench $(BUILD)/bench/quorvel-bench \
	  --python-dir $(BUILD)/python/python3 --shape $(BENCH_SHAPES) --markdown
	@$(BUILD)/bench/quorvel-bench-analysis --markdown

# The analysis layer against its three targets, each pinned to its CPUs
# (BENCH_CPUS=4,5 picks them; default: the first the process may use).
BENCH_CPUS ?=
bench-analysis: build
	@$(BUILD)/bench/quorvel-bench-analysis --markdown $(if $(BENCH_CPUS),--cpus $(BENCH_CPUS))

clean:
	rm -rf $(BUILD)
