#!/usr/bin/env bash
# Installs the build into a prefix under the build folder and builds the
# README's C example against it twice, with pkg-config and with
# find_package(vskprovider); both must load the installed library and answer
# a get-info query. Also checks the soname and the installed vskctl.
# usage: installed-prefix.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$build/package-test
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
lib=$(find "$prefix" -name 'libvskprovider.so' | head -n 1)
[ -n "$lib" ] || fail "no libvskprovider.so under $prefix"
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libvskprovider\.so\.[0-9]+$ ]] || fail "soname is '$soname'"
[ -e "$libdir/$soname" ] || fail "$soname is not installed beside the library"
[ -f "$prefix/include/vsk/provider.h" ] || fail "no public header"
[ -f "$prefix/share/bash-completion/completions/vskctl" ] || fail "no bash completion"

# The README's example, exactly as printed there.
awk '/^## Using the table from a host/ {in_section = 1}
     in_section && /^```c$/ {copy = 1; next}
     copy && /^```$/ {exit}
     copy {print}' "$src/README.md" >"$work/example.c"
grep -q GetInterface "$work/example.c" || fail "no C example found in README.md"

expect_answer() {  # binary
    local out
    out=$(cd / && "$1" "$(readlink -f "$libdir/$soname")") || fail "$1 failed: $out"
    [[ "$out" == "0 <getInfoDocument>"* ]] || fail "$1 printed: $out"
    # A relative path is refused rather than left to the loader's search.
    if (cd "$libdir" && "$1" "$soname" >/dev/null 2>&1); then fail "$1 accepted a relative path"; fi
}

# 1. pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs vskprovider) || fail "pkg-config knows no vskprovider"
# shellcheck disable=SC2086
cc -Wall -Werror -o "$work/example-pc" "$work/example.c" $flags -ldl || fail "build with pkg-config ($flags)"
expect_answer "$work/example-pc"
[ "$(pkg-config --variable=provider vskprovider)" = "$libdir/$soname" ] || fail "pkg-config's provider variable"

# 2. find_package
mkdir -p "$work/consumer"
cp "$work/example.c" "$work/consumer/"
cat >"$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(vskprovider 2 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE vskprovider::vskprovider ${CMAKE_DL_LIBS})
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Werror" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package"; }
cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
expect_answer "$work/consumer/build/example"

# 3. The installed vskctl finds the installed library by itself.
out=$(cd / && env -u VSK_PROVIDER_LIB "$prefix/bin/vskctl" info --format json) || fail "installed vskctl info: $out"
[[ "$out" == *"\"library\": \"$prefix/bin/../"* ]] || fail "installed vskctl used another library: $out"
echo "installed prefix: ok ($soname)"
