# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
UI := apps/desktop/ui
JOBS ?= $(shell nproc)
TURN ?= 0
TESMORA_WERROR ?= OFF

.PHONY: all setup ui build run test test-cpp test-ui test-vectors test-e2e bench clean

all: build

setup:
	@tools/setup

ui: setup
	npm --prefix $(UI) run build

build: ui
	cmake -S . -B $(BUILD) -DTESMORA_WERROR=$(TESMORA_WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	TESMORA_TURN=$(TURN) tools/run $(BUILD)

test: build
	$(MAKE) --no-print-directory test-cpp test-ui test-vectors test-e2e

test-cpp:
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-ui:
	npm --prefix $(UI) run lint
	npm --prefix $(UI) run check
	npm --prefix $(UI) test

test-vectors:
	npm --prefix $(UI) run vectors -- $(abspath ../shared/vectors)

test-e2e:
	TESMORA_BUILD_DIR=$(abspath $(BUILD)) npm --prefix $(UI) run test:e2e

bench: build
	tools/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(UI)/dist
