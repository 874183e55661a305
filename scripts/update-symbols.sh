#!/bin/sh
# Rewrites debian/libtolvane*.symbols from a built shared library, for a change that alters
# the ABI on purpose: every exported symbol, demangled, marked with the release it came in.
#   scripts/update-symbols.sh [BUILD_DIR]      (default: build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
file=$(ls debian/libtolvane*.symbols)
package=$(basename "$file" .symbols)
library=$(readlink -f "$build/libtolvane.so")
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
version=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
dpkg-gensymbols -p"$package" -e"$library" -v"$version" -O"$generated" -c0 -q
{
    echo "$soname $package #MINVER#"
    echo "* Build-Depends-Package: libtolvane-dev"
    echo "# Each symbol is marked ${version}~, which sorts just before this release: dpkg-gensymbols counts"
    echo "# a symbol as lost only when the package is newer than the version marked on it."
    sed -n 's/^ \(_Z[^@]*\)@Base .*/\1/p' "$generated" | c++filt | LC_ALL=C sort -u |
        sed "s/^\\(.*\\)\$/ (c++)\"\\1@Base\" ${version}~/"
} >"$file"
echo "wrote $file"
