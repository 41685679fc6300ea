# `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench-ui bench-player bench-reply clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

# The library view's speed in the real window (prints figures; needs a display, or Xvfb).
bench-ui: build
	@cd tests/e2e && if [ -n "$$DISPLAY" ]; then LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-ui.mjs; \
	  else xvfb-run -a -s "-screen 0 1600x1000x24" env LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-ui.mjs; fi

# The in-app player's start and buffering in the real window (prints figures; makes a
# 10-minute 1080p stream first, which takes a minute or two).
bench-player: build
	@cd tests/e2e && if [ -n "$$DISPLAY" ]; then LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-player.mjs; \
	  else xvfb-run -a -s "-screen 0 1600x1000x24" env LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-player.mjs; fi

# How long the page's other calls wait while a million danmaku comments travel to the
# page in the real window (prints figures).
bench-reply: build
	@cd tests/e2e && if [ -n "$$DISPLAY" ]; then LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-reply.mjs; \
	  else xvfb-run -a -s "-screen 0 1600x1000x24" env LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node bench-reply.mjs; fi

clean:
	rm -rf $(BUILD)
