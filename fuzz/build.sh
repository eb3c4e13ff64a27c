#!/usr/bin/env bash
# Builds the libFuzzer targets (one per fuzz/targets/*_target.cpp) under
# AddressSanitizer and UndefinedBehaviorSanitizer into fuzz/build/. The core
# and the targets are compiled once; each driver links them with its own
# entry point. Needs clang with libFuzzer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
out="$here/build"
objects="$out/objects"
mkdir -p "$objects"
cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
       -I"$root/core" -I"$here/targets")
link_flags=(-fsanitize=fuzzer,address,undefined)
rm -f "$objects"/*.o
for source in "$root"/core/*/*.cpp "$here"/targets/*.cpp; do
    name="$(basename "$(dirname "$source")")_$(basename "$source" .cpp)"
    "$cxx" "${flags[@]}" -c "$source" -o "$objects/$name.o"
done
for source in "$here"/targets/*_target.cpp; do
    target="$(basename "$source" _target.cpp)"
    "$cxx" "${flags[@]}" -DRUNDLE_FUZZ_TARGET="${target}_target" -c "$here/fuzz_driver.cpp" \
        -o "$out/driver_$target.o"
    "$cxx" "${flags[@]}" "${link_flags[@]}" "$out/driver_$target.o" "$objects"/*.o \
        -o "$out/fuzz_$target"
done
echo "built: $(cd "$out" && ls fuzz_* | tr '\n' ' ')"
