# The two commands of the README: `make run` and `make test`. Both set the machine up first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup configure build run test screenshot samples bench clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The window on the sample tables beside the executable (made by the build in $(BUILD)/bin/DATA).
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
	  echo "make run: no display (DISPLAY is not set), so the window cannot open. Verifying the sample tables instead:"; \
	  $(BUILD)/bin/pxrepair verify $(BUILD)/bin/DATA/*.DB || true; \
	  echo "make run: for the window, run 'make run' on a desktop, or 'xvfb-run make run'."; \
	  exit 1; \
	fi
	@$(BUILD)/bin/RepairPx

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# A picture of the window, drawn on Qt's offscreen platform, in $(BUILD)/window.png.
screenshot: build
	@QT_QPA_PLATFORM=offscreen PX_SCREENSHOT=$(abspath $(BUILD))/window.png $(BUILD)/tests/window_tests --gtest_filter='*Screenshot*'
	@echo "wrote $(BUILD)/window.png"

# Makes the sample tables beside the executable anew (after repairs have changed them).
samples: build
	@rm -f $(BUILD)/bin/DATA/.made
	@cmake --build $(BUILD) --target sample_data

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)
