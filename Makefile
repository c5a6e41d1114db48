# The two commands of the README: `make run` and `make test`. Both set the machine up first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup configure build run test format-check sanitize-build sanitize fuzz install package package-test screenshot samples bench clean windows windows-build windows32 windows32-build test-win32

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

# The tests of the builds: this one, then the Windows one under Wine (with an X server of its
# own for the windows it opens), then the 32-bit Windows one under 32-bit Wine (test-win32).
# After each build's tests, the count of those that skipped (without ../shared, without root,
# without a PostgreSQL server, ...), each with its reason (scripts/skipped.sh).
test: build windows-build windows32-build
	@$(call counted_ctest,Linux,$(BUILD))
	@$(call counted_ctest,win64,$(WIN_BUILD),$(XVFB),$(WINE_CTEST))
	@$(MAKE) --no-print-directory test-win32

# Under Wine a test that fails is run once more: a Wine process now and then fails to start at
# all when many start at once (no output, 0.00 s; seen once in about 600 under load). A test that
# fails twice fails the run, and ctest's log names every first failure.
WINE_CTEST = --repeat until-pass:2

# $(call counted_ctest,NAME,FOLDER[,PREFIX[,ARGUMENTS]]): ctest in FOLDER (run through PREFIX, with
# the ARGUMENTS), then how many of its tests skipped; fails as ctest does.
counted_ctest = cd $(2) || exit 1; status=0; \
  $(3) ctest --output-on-failure -j$(JOBS) $(4) || status=$$?; \
  $(CURDIR)/scripts/skipped.sh $(1) .; exit $$status
XVFB = xvfb-run -a -s "-screen 0 1024x768x24"

# The Windows program, cross-built with mingw-w64: $(WIN_BUILD)/bin/RepairPx.exe and pxrepair.exe
# with the sample DATA folder beside them, packed as $(WIN_BUILD)/RepairPx-win64.zip and as the
# installer $(WIN_BUILD)/RepairPx-setup-win64.exe (Debian's nsis).
WIN_BUILD ?= build-win64
windows-build: setup build
	@test -f $(WIN_BUILD)/CMakeCache.txt || cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DPX_LINUX_BUILD=$(abspath $(BUILD))
	@cmake --build $(WIN_BUILD) -j$(JOBS)
windows: windows-build
	@cmake --build $(WIN_BUILD) --target windows_zip windows_installer
	@echo "wrote $(WIN_BUILD)/RepairPx-win64.zip and $(WIN_BUILD)/RepairPx-setup-win64.exe"

# The same for 32-bit Windows, with the i686 compilers: $(WIN32_BUILD)/RepairPx-win32.zip; its
# tests (the engine, the library, the command, the program and the comparison with the Linux
# build on the corpus) under 32-bit Wine by test-win32, which make test runs.
WIN32_BUILD ?= build-win32
WIN32_TESTS ?= ^((rtl|db|engine|tutil|cli|program|windows|window|repair_e2e)_tests[.]|(same_as_linux|installer)$$)
windows32-build: setup build
	@test -f $(WIN32_BUILD)/CMakeCache.txt || cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DPX_LINUX_BUILD=$(abspath $(BUILD))
	@cmake --build $(WIN32_BUILD) -j$(JOBS)
windows32: windows32-build
	@cmake --build $(WIN32_BUILD) --target windows_zip windows_installer
	@echo "wrote $(WIN32_BUILD)/RepairPx-win32.zip and $(WIN32_BUILD)/RepairPx-setup-win32.exe"
# A kernel built or booted without its 32-bit support runs no i386 program, 32-bit Wine included
# (the shell says "Exec format error", status 126): the 32-bit tests are then said to be skipped,
# after the build that still checks that the 32-bit program compiles and links. Any other failure
# of the loader fails.
WINE32 ?= /usr/lib/wine/wine
test-win32: windows32-build
	@status=0; $(WINE32) --version >/dev/null 2>&1 || status=$$?; \
	if [ $$status -eq 126 ]; then \
	  echo "test-win32: SKIPPED: this machine's kernel runs no 32-bit programs, so 32-bit Wine cannot run the 32-bit tests"; \
	elif [ $$status -ne 0 ]; then \
	  echo "test-win32: $(WINE32) does not run (status $$status): is 32-bit Wine installed (scripts/setup.sh)?"; exit 1; \
	else \
	  $(call counted_ctest,win32,$(WIN32_BUILD),$(XVFB),-R '$(WIN32_TESTS)' $(WINE_CTEST)); \
	fi

# The whole test suite once more, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the run), in a second build folder that also holds
# the fuzz targets.
SAN_BUILD ?= build-asan
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(abspath fuzz/lsan.supp):print_suppressions=0
sanitize-build: setup
	@test -f $(SAN_BUILD)/CMakeCache.txt || cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DPX_BUILD_BENCH=OFF -DPX_BUILD_FUZZ=ON \
	  "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS) -fsanitize=fuzzer-no-link" "-DCMAKE_EXE_LINKER_FLAGS=$(SAN_FLAGS)"
	@cmake --build $(SAN_BUILD) -j$(JOBS)

sanitize: sanitize-build
	@$(call counted_ctest,sanitizers,$(SAN_BUILD))

# Each fuzz target for a fixed budget of runs from a fixed seed (so that a run here and in CI make
# the same inputs), from the seeds the project makes from its own sample tables; a finding (a
# crash, a sanitizer report, a rebuilt family that does not verify) fails the run and leaves its
# input in $(SAN_BUILD)/fuzz/findings. FUZZ_SCALE multiplies the budgets (FUZZ_SCALE=10 for a
# long run), FUZZ_SEED picks other inputs.
FUZZ_SCALE ?= 1
FUZZ_SEED ?= 20261216
FUZZ_RUNS = table:400000 index:80000 blob:1500000 family:24000 lock:300000 validity:2000000
fuzz: sanitize-build
	@rm -rf $(SAN_BUILD)/fuzz/seeds $(SAN_BUILD)/fuzz/corpus && $(SAN_BUILD)/fuzz/make_seeds $(SAN_BUILD)/bin/DATA $(SAN_BUILD)/fuzz/seeds
	@mkdir -p $(SAN_BUILD)/fuzz/findings
	@for tr in $(FUZZ_RUNS); do \
	  t=$${tr%%:*}; runs=$$(( $${tr##*:} * $(FUZZ_SCALE) )); \
	  mkdir -p $(SAN_BUILD)/fuzz/corpus/$$t; \
	  echo "fuzz: $${t}_fuzz, $$runs runs"; \
	  start=$$(date +%s); \
	  $(SAN_BUILD)/fuzz/$${t}_fuzz -runs=$$runs -seed=$(FUZZ_SEED) -max_total_time=1800 -print_final_stats=1 -timeout=10 \
	    -rss_limit_mb=4096 -artifact_prefix=$(SAN_BUILD)/fuzz/findings/$${t}- \
	    $(SAN_BUILD)/fuzz/corpus/$$t $(SAN_BUILD)/fuzz/seeds/$$t 2>$(SAN_BUILD)/fuzz/$$t.log \
	    || { tail -50 $(SAN_BUILD)/fuzz/$$t.log; echo "fuzz: $${t}_fuzz found something:"; \
	         grep -E "^  finding |does not verify|could be opened|ERROR:|SUMMARY:|runtime error|Test unit written" \
	           $(SAN_BUILD)/fuzz/$$t.log | tail -30; exit 1; }; \
	  echo "  $$(( $$(date +%s) - start )) s"; \
	  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" $(SAN_BUILD)/fuzz/$$t.log | sed "s/^/  /"; \
	done

# make install [PREFIX=/usr/local] [DESTDIR=...]: the program folder in $(PREFIX)/lib/repairpx,
# pxrepair and repairpx in $(PREFIX)/bin, the man pages, the desktop entry and the icon.
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# make package: a Debian package of the program folder under /opt/repairpx, the commands in
# /usr/bin, the man pages, the desktop entry and the icon; in $(PKG_BUILD)/.
PKG_BUILD ?= build-package
package: setup
	@test -f $(PKG_BUILD)/CMakeCache.txt || cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DPX_PROGRAM_DIR=/opt/repairpx -DPX_BUILD_TESTS=OFF -DPX_BUILD_BENCH=OFF
	@cmake --build $(PKG_BUILD) -j$(JOBS)
	@cd $(PKG_BUILD) && cpack -G DEB >/dev/null && ls -1 $$PWD/*.deb

# The package installed into an empty root with dpkg, and its commands and man page tried there.
package-test: package
	@scripts/package-test.sh $(PKG_BUILD)/repairpx_*.deb

screenshot: build
	@QT_QPA_PLATFORM=offscreen PX_SCREENSHOT=$(abspath $(BUILD))/window.png $(BUILD)/tests/window_tests --gtest_filter='*Screenshot*'
	@echo "wrote $(BUILD)/window.png"

# Makes the sample tables beside the executable anew (after repairs have changed them).
samples: build
	@rm -f $(BUILD)/bin/DATA/.made
	@cmake --build $(BUILD) --target sample_data

# The sources in the project's one format (.clang-format): lists each file that is not and fails.
format-check: setup
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# (The third-party libraries the Windows build makes stay in build-thirdparty/, their cache.)
clean:
	rm -rf $(BUILD) $(WIN_BUILD) $(WIN32_BUILD)
