#!/usr/bin/env bash
# install-uninstall.sh BUILD_DIR CMAKE: `make install` into a temporary DESTDIR lists in its
# manifest exactly what it put there, and `make uninstall` leaves the DESTDIR as it was:
# what was there before (an unrelated file, a folder the install only writes into) is kept,
# the folders the install made go, and so does the configuration file unless it was edited.
set -euo pipefail
build=$1
cmake=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
umask 022
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every entry under a folder with its type, mode and link target; the folder itself left out.
tree() { (cd "$1" && find . -mindepth 1 -printf '%M %p -> %l\n' | sort); }
files() { (cd "$1" && find . -mindepth 1 ! -type d -printf '%p\n' | sed 's|^\.||' | sort); }

# The Makefile's own targets, the build taken as it is (-o build: not rebuilt).
install_into() {
  if ! make -s -C "$source_dir" -o build install BUILD_DIR="$(realpath "$build")" DESTDIR="$1" PREFIX=/usr \
      > "$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"; echo "FAIL: the install into $1 failed"; exit 1
  fi
}
uninstall_from() {
  make -s -C "$source_dir" uninstall BUILD_DIR="$(realpath "$build")" DESTDIR="$1" PREFIX=/usr > "$scratch/uninstall.log" 2>&1
}

# 1. Into a DESTDIR that holds an unrelated file and CUPS's filter folder with a filter of
#    another package: the manifest lists every file and link of the tree but those.
dest=$scratch/planted
mkdir -p "$dest/usr/lib/cups/filter" "$dest/home"
echo other > "$dest/usr/lib/cups/filter/other-filter"
echo mine > "$dest/home/notes.txt"
before=$(tree "$dest")
install_into "$dest"
installed=$(files "$dest" | grep -vxF -e /usr/lib/cups/filter/other-filter -e /home/notes.txt)
manifest=$(sed "s|^$dest||" "$build/install_manifest.txt" | sort)
if [[ "$installed" != "$manifest" ]]; then
  fail "the manifest is not what the install put there:"; diff <(echo "$manifest") <(echo "$installed") || true
fi
for expected in /usr/bin/xpsfilter /usr/lib/cups/filter/xpsfilter-cups /etc/cups/xpsfilter.conf \
    /usr/share/man/man1/xpsfilter.1.gz /usr/share/man/man8/xpsfilter-cups.8.gz; do
  grep -qxF "$expected" <<< "$manifest" || fail "the manifest does not list $expected"
done
if ! uninstall_from "$dest"; then cat "$scratch/uninstall.log"; fail "uninstall failed"; fi
after=$(tree "$dest")
if [[ "$before" != "$after" ]]; then
  fail "uninstall did not leave the DESTDIR as it was:"; diff <(echo "$before") <(echo "$after") || true
fi

# 2. Installed twice into an empty DESTDIR, the configuration file edited by its
#    administrator: uninstall removes everything else, the folders the first install made
#    included, and keeps the edited file in its folder.
dest=$scratch/edited
mkdir "$dest"
install_into "$dest"
install_into "$dest"
echo 'PrinterDirectory /srv/printers' >> "$dest/etc/cups/xpsfilter.conf"
edited=$(cat "$dest/etc/cups/xpsfilter.conf")
if ! uninstall_from "$dest"; then cat "$scratch/uninstall.log"; fail "uninstall after two installs failed"; fi
left=$(files "$dest")
[[ "$left" == /etc/cups/xpsfilter.conf ]] || fail "uninstall left more or less than the edited configuration: $left"
[[ "$(cat "$dest/etc/cups/xpsfilter.conf" 2>/dev/null)" == "$edited" ]] || fail "the edited configuration was changed"
grep -q 'Keeping: .*xpsfilter.conf (a configuration file changed' "$scratch/uninstall.log" ||
  fail "uninstall did not say it kept the edited configuration"
[[ -z "$(cd "$dest" && find . -mindepth 1 -type d ! -path ./etc ! -path ./etc/cups)" ]] ||
  fail "uninstall left folders the install made: $(cd "$dest" && find . -mindepth 1 -type d)"

# 3. An install over an administrator's configuration file keeps it, and uninstall leaves it.
dest=$scratch/existing
mkdir -p "$dest/etc/cups"
echo 'PrinterDirectory printers' > "$dest/etc/cups/xpsfilter.conf"
before=$(tree "$dest")
install_into "$dest"
[[ "$(cat "$dest/etc/cups/xpsfilter.conf")" == 'PrinterDirectory printers' ]] ||
  fail "the install replaced an existing configuration file"
if ! uninstall_from "$dest"; then cat "$scratch/uninstall.log"; fail "uninstall failed"; fi
[[ "$(tree "$dest")" == "$before" ]] || fail "uninstall touched a configuration file it did not install"

# 4. Nothing installed there: one line saying so, and nothing removed.
dest=$scratch/never
mkdir -p "$dest/usr/bin"
touch "$dest/usr/bin/xpsfilter"
if uninstall_from "$dest"; then fail "uninstall from a DESTDIR never installed into succeeded"; fi
grep -q 'nothing to uninstall' "$scratch/uninstall.log" || fail "no line said there was nothing to uninstall"
[[ -e "$dest/usr/bin/xpsfilter" ]] || fail "uninstall from a DESTDIR never installed into removed a file"

# 5. A record that names a path outside its DESTDIR (as one would that took the manifest's
#    paths, which have no DESTDIR) is refused whole: nothing at all is removed.
dest=$scratch/guarded
mkdir -p "$dest" "$scratch/outside"
echo keep > "$scratch/outside/xpsfilter"
install_into "$dest"
installed=$(tree "$dest")
record=$build/install-records/$(printf '%s|%s' "$dest" /usr | sha256sum | cut -c1-24).txt
echo "file $scratch/outside/xpsfilter" >> "$record"
if uninstall_from "$dest"; then fail "uninstall went by a record naming a path outside DESTDIR"; fi
grep -q 'outside DESTDIR' "$scratch/uninstall.log" || fail "no line said the record names a path outside DESTDIR"
[[ -e "$scratch/outside/xpsfilter" && "$(tree "$dest")" == "$installed" ]] ||
  fail "uninstall removed something by a record naming a path outside DESTDIR"
sed -i '$d' "$record"
uninstall_from "$dest" || fail "uninstall failed once the record was mended"

if (( failures > 0 )); then
  echo "$failures failed"; exit 1
fi
echo "install and uninstall: all checks passed"
