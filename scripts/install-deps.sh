#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the end-to-end checks need,
# touching apt only when dpkg says something is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjxr-dev libjpeg62-turbo-dev libxml2-dev libzip-dev zlib1g-dev libcli11-dev
  libgxps-utils mupdf-tools libjxr-tools libpng-dev
  clang libclang-rt-14-dev lld
  liblcms2-dev
  cups cups-client cups-filters cups-ipp-utils libcups2-dev poppler-utils
  libdeflate-dev
  libseccomp-dev
  dpkg-dev lintian man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if (( ${#missing[@]} == 0 )); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
