# The two commands: `make demo` and `make test`. Both set up a fresh machine.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test demo clean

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

clean:
	rm -rf $(BUILD)
