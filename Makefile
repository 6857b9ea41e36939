# Set-up, build and tests. `make test` works on a fresh machine: it installs what is missing.
BUILD_DIR ?= build/release
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan test-tsan demo install fuzz bench clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPS_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPS_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) -j $(JOBS) --output-on-failure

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
PREFIX ?= /usr
DESTDIR ?=
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Each fuzz target for FUZZ_SECONDS, from its corpus, with clang's libFuzzer.
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= markup_rewrite jpeg_part_name print_ticket package_reader hdphoto_decode
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXPS_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target ,$(addsuffix _fuzzer,$(FUZZ_TARGETS)))
	@mkdir -p $(FUZZ_DIR)/crashes
	set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  $(FUZZ_DIR)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/crashes/$$target- \
	    $(FUZZ_DIR)/corpus/$$target fuzz/corpus/$$target fuzz/regressions/$$target; \
	done

bench:
	bash bench/run-all.sh

clean:
	rm -rf build
