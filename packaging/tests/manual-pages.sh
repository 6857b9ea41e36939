#!/usr/bin/env bash
# manual-pages.sh SOURCE_DIR XPSFILTER: the manual pages format without a warning (groff's
# and man's own checks), xpsfilter(1) names every option, positional argument and
# environment variable that `xpsfilter --help` shows and the version `--version` prints, and
# xpsfilter-cups(8) every environment variable the CUPS filter's sources read and every job
# option it maps.
set -euo pipefail
source_dir=$1
command=$2
pages=$source_dir/packaging/man
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8

for page in "$pages/xpsfilter.1" "$pages/xpsfilter-cups.8"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z "$warnings" ]] || fail "groff warns on $(basename "$page"): $warnings"
  # A line that cannot be filled at one width can at another: a narrow and a wide terminal.
  for width in 80 132; do
    warnings=$(MANWIDTH=$width man --warnings -E UTF-8 -l "$page" 2>&1 > /dev/null)
    [[ -z "$warnings" ]] || fail "man warns on $(basename "$page") at $width columns: $warnings"
  done
done

render() { groff -man -Tascii -P-cbou "$1" 2>/dev/null; }
# The text of one section of a rendered page (its heading starts a line, in capitals).
section() { awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name) } inside' <<< "$1"; }

page=$(render "$pages/xpsfilter.1")
help=$("$command" --help)
options=$(grep -oE '^  (-[a-zA-Z],)?--[a-z][a-z-]*' <<< "$help" | tr ',' '\n' | tr -d ' ')
(( $(wc -l <<< "$options") >= 10 )) || fail "read too few options from --help: $options"
described=$(section "$page" OPTIONS)
for option in $options; do
  grep -qE -- "(^|[ ,])$option( |,|$)" <<< "$described" || fail "xpsfilter(1) OPTIONS does not describe $option"
done
for positional in $(sed -n '/^Positionals:/,/^$/p' <<< "$help" | grep -oE '^  [a-z]+'); do
  grep -qw -- "$positional" <<< "$(section "$page" SYNOPSIS)" || fail "xpsfilter(1) SYNOPSIS does not name $positional"
done
for variable in $(grep -oE '\(Env:[A-Z_]+\)' <<< "$help" | tr -d '()' | cut -d: -f2); do
  grep -qw -- "$variable" <<< "$(section "$page" ENVIRONMENT)" || fail "xpsfilter(1) ENVIRONMENT does not name $variable"
done
version=$("$command" --version)
grep -qF "\"$version\"" "$pages/xpsfilter.1" || fail "xpsfilter(1) is not for $version"
grep -qF "\"$version\"" "$pages/xpsfilter-cups.8" || fail "xpsfilter-cups(8) is not for $version"

page=$(render "$pages/xpsfilter-cups.8")
variables=$(grep -ohE 'getenv\("[A-Z_]+"\)' "$source_dir"/host/cups/*.cpp | grep -oE '[A-Z_]{2,}' | sort -u)
[[ -n "$variables" ]] || fail "found no environment variable in host/cups"
for variable in $variables; do
  grep -qw -- "$variable" <<< "$(section "$page" ENVIRONMENT)" ||
    fail "xpsfilter-cups(8) ENVIRONMENT does not name $variable, which the filter reads"
done

# The job options the filter turns into print ticket settings (read by name, or in its table
# of keyword options).
options=$(grep -ohE 'option\("[a-z-]+"\)|\{"[a-z-]+", "(Job|Page)[A-Za-z]+"' "$source_dir/host/cups/JobOptions.cpp" |
          grep -oE '"[a-z-]+"' | tr -d '"' | sort -u)
(( $(wc -l <<< "$options") >= 5 )) || fail "read too few job options from host/cups/JobOptions.cpp: $options"
described=$(section "$page" OPTIONS)
for option in $options; do
  grep -qE -- "(^|[ ,])$option( |,|$)" <<< "$described" || fail "xpsfilter-cups(8) OPTIONS does not describe $option"
done

if (( failures > 0 )); then
  echo "$failures failed"; exit 1
fi
echo "manual pages: all checks passed"
