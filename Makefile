# `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench-ui bench-player bench-reply bench-reply-memory stress-player clean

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

# Runs a script of tests/e2e in the real window (under Xvfb when there is no display).
in_window = cd tests/e2e && if [ -n "$$DISPLAY" ]; then LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node $(1); \
	  else xvfb-run -a -s "-screen 0 1600x1000x24" env LORVEX_BIN=$(CURDIR)/$(BUILD)/app-desktop/lorvex node $(1); fi

# The library view's speed in the real window (prints figures).
bench-ui: build
	@$(call in_window,bench-ui.mjs)

# The in-app player in the real window (prints figures): the first frame (DASH and legacy),
# what is held buffered at 4x, an entry of 40 Mb/s at 1x and 4x in the engine's own buffer
# quota (stalls, bytes fetched again), and on a table of shapes of entry the first frame
# against mpv's and the seeks far ahead, near and back, with where their time goes. The
# media are made once into $(BUILD)/bench-media (about 6 GB, in a few minutes). Options go in BENCH, e.g.
# make bench-player BENCH="--rows a,d --runs 5 --sections shapes".
bench-player: build
	@$(call in_window,bench-player.mjs $(BENCH))

# How long the page's other calls wait while a million danmaku comments travel to the
# page in the real window (prints figures).
bench-reply: build
	@$(call in_window,bench-reply.mjs)

# The window process's memory after large answers (400,000 danmaku comments) reached the
# page, against its memory at start (prints figures).
bench-reply-memory: build
	@$(call in_window,bench-reply-memory.mjs)

# Page-process crashes while the in-app player tears its media down, in four windows at
# once (prints counts; a few minutes). Its options go in STRESS, e.g.
# make stress-player STRESS="--cut all --plays 3000".
stress-player: build
	@$(call in_window,stress-player.mjs $(STRESS))

clean:
	rm -rf $(BUILD)
