#!/usr/bin/env bash
# debian-package.sh BUILD_DIR CMAKE XPS_MAKE_SAMPLE: the Debian package that `make deb` makes
# passes lintian with no error, holds what `make install` puts under /usr (same paths, modes
# and link targets), declares its configuration file and dependencies, and, unpacked into a
# temporary root, runs a job with its own module and decoding worker; its maintainer
# scripts signal a running cupsd and nothing else.
set -euo pipefail
build=$1
cmake=$2
make_sample=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
umask 022
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(bash "$source_dir/packaging/build-deb.sh" "$build" "$scratch/out" "$cmake")
source "$build/packaging/settings.sh"
[[ "$(dpkg-deb -f "$deb" Package Version)" == "Package: xpsfilter"$'\n'"Version: $version" ]] ||
  fail "the package is not xpsfilter $version: $(dpkg-deb -f "$deb" Package Version)"

# lintian: no error. Its warnings are printed for the log.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$scratch/lintian.log" 2>&1; then
  fail "lintian reports errors:"; cat "$scratch/lintian.log"
else
  grep -E '^[WIEX]:' "$scratch/lintian.log" || true
fi

# The package's tree against `make install`'s (into a DESTDIR, the build taken as it is):
# each entry with its type, mode and link target.
make -s -C "$source_dir" -o build install BUILD_DIR="$(realpath "$build")" DESTDIR="$scratch/installed" PREFIX=/usr \
    > "$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "the install failed"; }
key=$(printf '%s|%s' "$scratch/installed" /usr | sha256sum | cut -c1-24)
rm -f "$build/install-records/$key.txt"
installed=$(cd "$scratch/installed" && find . -mindepth 1 -printf '%M %P -> %l\n' | sed 's/ -> $//' | sort)
packaged=$(dpkg-deb --contents "$deb" | awk '$6 != "./" { sub(/^\.\//, "", $6); sub(/\/$/, "", $6);
  line = $1 " " $6; if ($7 == "->") line = line " -> " $8; print line }' | sort)
if [[ "$installed" != "$packaged" ]]; then
  fail "the package does not hold what make install puts in:"; diff <(echo "$installed") <(echo "$packaged") || true
fi
grep -qE '^(lrwxrwxrwx usr/bin/xpsfilter -> \.\./lib/xpsfilter/xpsfilter)$' <<< "$packaged" ||
  fail "the package has no /usr/bin/xpsfilter link"
# Every path under /usr but the configuration file.
outside=$(grep -vE '^[^ ]+ (usr(/|$)|etc$|etc/cups$|etc/cups/xpsfilter\.conf$)' <<< "$packaged" || true)
[[ -z "$outside" ]] || fail "the package holds paths outside /usr: $outside"

control() { dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$1"; }
[[ "$(control conffiles)" == "$conffile" ]] || fail "conffiles is not $conffile: $(control conffiles)"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libjxr0 libxml2 libcups2 mupdf-tools cups-filters; do
  grep -qE "(^|, )$needed( |,|$)" <<< "$depends" || fail "Depends does not name $needed: $depends"
done

# Unpacked into a temporary root and run with an empty environment: the job goes through the
# unpacked module and worker. Each is shown to be the one used by taking it away, when the
# same job fails.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
"$make_sample" "$scratch/sample.xps" > /dev/null
run() { env -i PATH=/usr/bin:/bin "$root/usr/bin/xpsfilter" "$@" "$scratch/sample.xps" "$scratch/filtered.xps"; }
if run > "$scratch/run.log" 2>&1; then
  grep -qE '^  images replaced: +[1-9]' "$scratch/run.log" || { fail "the unpacked command replaced no image:"; cat "$scratch/run.log"; }
else
  fail "the unpacked command failed:"; cat "$scratch/run.log"
fi
[[ "$(env -i "$root/usr/bin/xpsfilter" --version)" == "xpsfilter $version" ]] ||
  fail "the unpacked command is not version $version"
# The CUPS filter through its link, reading the package's configuration file: the default
# sets nothing and says nothing is wrong.
if env -i PATH=/usr/bin:/bin CUPS_SERVERROOT="$root/etc/cups" PRINTER=Office \
    "$root/usr/lib/cups/filter/xpsfilter-cups" 7 user title 1 "" "$scratch/sample.xps" \
    > "$scratch/cups.xps" 2> "$scratch/cups.log"; then
  grep -qE "^DEBUG: .*$root/etc/cups/xpsfilter\.conf" "$scratch/cups.log" ||
    { fail "the CUPS filter did not read the package's configuration file:"; cat "$scratch/cups.log"; }
  if grep -q '^WARNING:' "$scratch/cups.log"; then fail "the CUPS filter warned:"; cat "$scratch/cups.log"; fi
  [[ -s "$scratch/cups.xps" ]] || fail "the CUPS filter wrote nothing"
else
  fail "the unpacked CUPS filter failed:"; cat "$scratch/cups.log"
fi
chmod 0 "$root/usr/lib/xpsfilter/xps-jxr-worker"
if run -q > "$scratch/run.log" 2>&1; then fail "the job ran without the unpacked decoding worker"; fi
chmod 0755 "$root/usr/lib/xpsfilter/xps-jxr-worker"
mv "$root/usr/lib/xpsfilter/libxpsfilter.so" "$scratch/"
if run -q > "$scratch/run.log" 2>&1; then fail "the job ran without the unpacked module"; fi
mv "$scratch/libxpsfilter.so" "$root/usr/lib/xpsfilter/"

# The maintainer scripts, with a stand-in cupsd (a process whose pid a stand-in pidof
# reports): configure and remove send it SIGHUP; other actions, or no cupsd, do nothing.
mkdir "$scratch/bin"
for script in postinst postrm; do control "$script" > "$scratch/$script"; done
signalled_by() {  # script action -> "hup" when the stand-in got SIGHUP, else "none"
  rm -f "$scratch/hup"
  ( trap 'touch "$scratch/hup"; exit 0' HUP; sleep 10 & wait ) > /dev/null 2>&1 &
  local daemon=$!
  sleep 0.2
  printf '#!/bin/sh\necho %s\n' "$daemon" > "$scratch/bin/pidof"
  chmod 0755 "$scratch/bin/pidof"
  PATH="$scratch/bin:$PATH" sh "$scratch/$1" "$2" || echo "exit $?"
  sleep 0.2
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  if [[ -e "$scratch/hup" ]]; then echo hup; else echo none; fi
}
[[ "$(signalled_by postinst configure)" == hup ]] || fail "postinst configure did not signal cupsd"
[[ "$(signalled_by postinst abort-upgrade)" == none ]] || fail "postinst abort-upgrade signalled cupsd"
[[ "$(signalled_by postrm remove)" == hup ]] || fail "postrm remove did not signal cupsd"
[[ "$(signalled_by postrm upgrade)" == none ]] || fail "postrm upgrade signalled cupsd"
printf '#!/bin/sh\nexit 1\n' > "$scratch/bin/pidof"
PATH="$scratch/bin:$PATH" sh "$scratch/postinst" configure || fail "postinst configure failed with no cupsd"
PATH="$scratch/bin:$PATH" sh "$scratch/postrm" remove || fail "postrm remove failed with no cupsd"

if (( failures > 0 )); then
  echo "$failures failed"; exit 1
fi
echo "Debian package: all checks passed"
