#!/usr/bin/env bash
# build-deb.sh BUILD_DIR OUT_DIR [CMAKE]: the Debian binary package of a configured, built
# build folder, written into OUT_DIR; prints the package's path.
#
# The package is what `make install` puts under /usr (and the configuration file in
# /etc/cups): the build is installed with `cmake --install --strip` into a staging folder of
# its own and packed with dpkg-deb, so that the package and an install hold the same paths,
# modes and links by construction. Its dependencies are the shared libraries' packages that
# dpkg-shlibdeps finds from the binaries, with mupdf-tools and cups-filters for the PDF step.
set -euo pipefail

if (( $# < 2 )); then
  echo "usage: build-deb.sh BUILD_DIR OUT_DIR [CMAKE]" >&2
  exit 2
fi
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
cmake=${3:-cmake}
here=$(dirname "$(realpath "$0")")
maintainer=${DEB_MAINTAINER:-xpsfilter maintainers <maintainers@xpsfilter.example>}

if [[ ! -f "$build/packaging/settings.sh" ]]; then
  echo "build-deb.sh: $build is not a configured build folder (no packaging/settings.sh)" >&2
  exit 1
fi
# version, conffile
source "$build/packaging/settings.sh"
arch=$(dpkg --print-architecture)

# Folders 0755 and files as CMake's rules give them, whatever the caller's umask.
umask 022
work=$(mktemp -d "$out/.xpsfilter-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/debian/xpsfilter"
mkdir -p "$root"

if ! DESTDIR="$root" "$cmake" --install "$build" --prefix /usr --strip > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "build-deb.sh: the staging install failed" >&2
  exit 1
fi
# The staging install is not one to uninstall: its record goes with it.
key=$(printf '%s|%s' "$root" /usr | sha256sum | cut -c1-24)
rm -f "$build/install-records/$key.txt"

# dpkg-shlibdeps reads the package's name from a control file; the module's own platform
# library, in the package itself, is found through the package's folder.
mkdir -p "$work/debian" "$root/DEBIAN"
printf 'Source: xpsfilter\n\nPackage: xpsfilter\nArchitecture: any\n' > "$work/debian/control"
elves=()
while IFS= read -r -d '' path; do
  if [[ $(head -c 4 "$path" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]]; then elves+=("$path"); fi
done < <(find "$root/usr" -type f -print0 | sort -z)
shlibs=$(cd "$work" && dpkg-shlibdeps -O -l"$root/usr/lib/xpsfilter" "${elves[@]}" 2> "$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
depends=${shlibs#shlibs:Depends=}
if [[ -z "$depends" || "$depends" == "$shlibs" ]]; then
  echo "build-deb.sh: dpkg-shlibdeps found no dependencies: $shlibs" >&2
  exit 1
fi

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<EOF
Package: xpsfilter
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, mupdf-tools, cups-filters
Section: text
Priority: optional
Description: XPS print filter: print tickets validated, HD Photo images as JPEG
 An XPS print filter module, the platform layer it runs on, and the hosts that
 run it on XPS files: the xpsfilter command and xpsfilter-cups, a CUPS filter.
 .
 The filter validates a job's print tickets against the printer's capabilities
 and turns every HD Photo (JPEG XR) image on its pages into JPEG, rewriting the
 page markup to name the new parts. HD Photo pixels are decoded in a separate,
 confined process.
 .
 The MIME rules put the filter in CUPS's chains for XPS and OpenXPS jobs, and
 a step through MuPDF turns the filtered job into PDF for printers that take
 PDF.
EOF
printf '%s\n' "$conffile" > "$root/DEBIAN/conffiles"
install -m 0755 "$here/debian/postinst" "$here/debian/postrm" "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | grep -vxF "${conffile#/}" |
   sort | xargs -d '\n' md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

deb="$out/xpsfilter_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.new" > /dev/null
mv "$deb.new" "$deb"
echo "$deb"
