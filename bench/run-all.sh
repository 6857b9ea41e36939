#!/usr/bin/env bash
# Builds the benchmarks in a Release build and prints the table of the whole command:
# transcode, tickets, package copy, memory, many jobs.
#   bench/run-all.sh [BUILD_DIR] [command_bench options: --rounds N, --quick, --fixtures DIR, sections]
# With --components, the imaging and Print Ticket component benchmarks run after it.
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/bench
if [[ $# -gt 0 && $1 != -* && ! $1 =~ ^(transcode|tiled|pages|tickets|package|memory|jobs)$ ]]; then
  build=$1
  shift
fi
components=0
args=()
for a in "$@"; do
  if [[ $a == --components ]]; then components=1; else args+=("$a"); fi
done

bash scripts/install-deps.sh
# What only the benchmarks run: libjpeg-turbo's cjpeg, zip and unzip, and ImageMagick (which
# decodes HD Photo through jxrlib's JxrDecApp), for the alternatives the command is measured
# against.
bench_missing=()
for p in libjpeg-turbo-progs zip unzip imagemagick; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || bench_missing+=("$p")
done
if (( ${#bench_missing[@]} > 0 )); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${bench_missing[@]}"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target xpsfilter_command command_bench imaging_transcode_bench print_ticket_bench \
  xml_scan_bench color_transform_bench ink_document_bench >/dev/null

# Fixtures are kept between runs beside the build: the largest take a minute to make.
"$build/bench/command_bench" "$build/xpsfilter" "$build/bench/jxr_decode_floor" "$build/bench/libxpsbench_probe.so" \
  --fixtures "$build/bench/fixtures" "${args[@]}"

if (( components )); then
  "$build/bench/imaging_transcode_bench"
  "$build/bench/color_transform_bench"
  "$build/bench/ink_document_bench" --fixtures "$build/bench/fixtures" "$build/xpsfilter"
  "$build/bench/print_ticket_bench"
  "$build/bench/xml_scan_bench"
fi
