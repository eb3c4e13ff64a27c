#!/usr/bin/env bash
# Builds the libFuzzer targets under AddressSanitizer and
# UndefinedBehaviorSanitizer into fuzz/build/. Needs clang with libFuzzer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
out="$here/build"
mkdir -p "$out"
cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$root/core" -I"$here/targets")
core_sources=("$root"/core/*.cpp)
for target in decode roundtrip header; do
    "$cxx" "${flags[@]}" -DRUNDLE_FUZZ_TARGET="${target}_target" "$here/fuzz_driver.cpp" \
        "$here/targets/${target}_target.cpp" \
        "${core_sources[@]}" -o "$out/fuzz_$target"
done
echo "built: $(ls "$out" | tr '\n' ' ')"
