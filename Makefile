# Set-up, build and tests. `make test` works on a fresh machine: it installs what is missing.
BUILD_DIR ?= build/release
ASAN_DIR ?= build/sanitize
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)
# The sanitized builds: line tables are all a report needs, and -O1 (what the sanitizers are
# meant to run at) compiles far faster than -O2 under them.
SANITIZED_FLAGS ?= -O1 -g1 -DNDEBUG
SANITIZED_BUILD = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZED_FLAGS)" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(SANITIZED_FLAGS)"

.PHONY: all deps build test test-release test-asan test-tsan demo install uninstall deb fuzz bench clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The suite in the Release build, again under AddressSanitizer and UndefinedBehaviorSanitizer
# with a short run of every fuzz target, and the tests that run jobs on threads under
# ThreadSanitizer.
test: test-release test-asan test-tsan

test-release: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

# The fuzz targets (libFuzzer) are clang's, so this build is clang's: one build gives the
# sanitized suite and the fuzzers. Each fuzzer runs FUZZ_SMOKE_SECONDS from its corpus and
# regressions; what it finds new goes to a scratch folder, never into the tree's corpus.
FUZZ_SMOKE_SECONDS ?= 5
test-asan: deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) $(SANITIZED_BUILD) -DXPS_FUZZ=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure
	rm -rf $(ASAN_DIR)/fuzz-smoke
	@set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(ASAN_DIR)/fuzz-smoke/$$target; \
	  log=$(ASAN_DIR)/fuzz-smoke/$$target.log; \
	  if ! $(ASAN_DIR)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SMOKE_SECONDS) -timeout=25 -rss_limit_mb=4096 \
	      -print_final_stats=1 -artifact_prefix=$(ASAN_DIR)/fuzz-smoke/$$target- \
	      $(ASAN_DIR)/fuzz-smoke/$$target $$(ls -d fuzz/corpus/$$target fuzz/regressions/$$target 2>/dev/null) > $$log 2>&1; then \
	    tail -n 60 $$log; echo "fuzz target $$target failed: $$log"; exit 1; \
	  fi; \
	  echo "fuzz $$target: $$(grep -h '^stat::number_of_executed_units' $$log | tr -dc 0-9) executions in $(FUZZ_SMOKE_SECONDS) s"; \
	done

# ThreadSanitizer over the programs whose tests run jobs, the Print Ticket service and the
# imaging component on threads of their own (the platform, the filter, the in-memory pipeline,
# the module host with its concurrent jobs). The package and end-to-end suites are serial
# and stay out of this build to keep it short (CTest lists each as <program>_NOT_BUILT).
TSAN_PROGRAMS ?= platform_tests filter_tests host_tests cli_tests cli_load_tests
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(SANITIZED_BUILD) -DXPS_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) $(addprefix --target ,$(TSAN_PROGRAMS))
	ctest --test-dir $(TSAN_DIR) -j $(JOBS) --output-on-failure -E '^fuzz_replay_|_NOT_BUILT$$'

# The sample job through the command: the summary, and page 1 before and after as PNG.
DEMO_DIR ?= build/demo
demo: build
	@mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/xps-make-sample $(DEMO_DIR)/sample.xps
	$(BUILD_DIR)/xpsfilter $(DEMO_DIR)/sample.xps $(DEMO_DIR)/sample-filtered.xps
	rm -f $(DEMO_DIR)/input-1.png $(DEMO_DIR)/output-1.png
	xpstopng -f 1 -l 1 -r 150 $(DEMO_DIR)/sample.xps $(DEMO_DIR)/input
	xpstopng -f 1 -l 1 -r 150 $(DEMO_DIR)/sample-filtered.xps $(DEMO_DIR)/output
	@echo "Page 1 before the filter: $(DEMO_DIR)/input-1.png (libgxps cannot draw its HD Photo image)"
	@echo "Page 1 after the filter:  $(DEMO_DIR)/output-1.png"

# The CUPS filter and its MIME rules where CUPS looks for them ($(PREFIX)/lib/cups/filter,
# $(PREFIX)/share/cups/mime), the module and the programs beside it in $(PREFIX)/lib/xpsfilter,
# the command linked from $(PREFIX)/bin; all under $(DESTDIR) when it is set.
# Each file and link is listed in the build's install_manifest.txt, and in a record of this
# DESTDIR and PREFIX that `make uninstall` reads (with the folders the install made). An
# existing configuration file ($(DESTDIR)/etc/cups/xpsfilter.conf) is kept as it is.
PREFIX ?= /usr
DESTDIR ?=
install: build
	umask 022 && DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# What `make install` put under the same DESTDIR and PREFIX, and the folders it made once they
# are empty; the configuration file only if it is as installed (an edited one is kept).
uninstall:
	cmake -DBUILD_DIR="$(BUILD_DIR)" -DDESTDIR="$(DESTDIR)" -DPREFIX="$(PREFIX)" -P cmake/Uninstall.cmake

# The Debian package, $(DEB_DIR)/xpsfilter_VERSION_ARCH.deb, of what `make install` puts
# under /usr: install it with `sudo apt install ./xpsfilter_VERSION_ARCH.deb`.
DEB_DIR ?= $(BUILD_DIR)/deb
deb: build
	bash packaging/build-deb.sh $(BUILD_DIR) $(DEB_DIR)

# Each fuzz target for FUZZ_SECONDS, from its corpus, with clang's libFuzzer.
FUZZ_DIR ?= $(ASAN_DIR)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(shell grep -o '[a-z_]*:[A-Za-z]*Fuzz' fuzz/CMakeLists.txt | cut -d: -f1)
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(SANITIZED_BUILD) -DXPS_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target ,$(addsuffix _fuzzer,$(FUZZ_TARGETS)))
	@mkdir -p $(FUZZ_DIR)/crashes
	@set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  $(FUZZ_DIR)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/crashes/$$target- \
	    $(FUZZ_DIR)/corpus/$$target $$(ls -d fuzz/corpus/$$target fuzz/regressions/$$target 2>/dev/null); \
	done

bench:
	bash bench/run-all.sh

clean:
	rm -rf build
