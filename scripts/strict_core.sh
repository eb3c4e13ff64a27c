#!/usr/bin/env bash
# Compiles core/ with every warning an error under each compiler named on
# the command line (default: g++ and clang++) and archives the objects into
# a static library, as a package build would. Fails on the first warning,
# and first of all when a file of core/ breaks its stages' order.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flags=(-std=c++17 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
cmake -P "$root/core/check_stages.cmake"
compilers=("$@")
if [ ${#compilers[@]} -eq 0 ]; then
    compilers=(g++ clang++)
fi
for compiler in "${compilers[@]}"; do
    folder="$root/build/strict/$(basename "$compiler")"
    rm -rf "$folder"
    mkdir -p "$folder"
    for source in "$root"/core/*/*.cpp; do
        "$compiler" "${flags[@]}" -c "$source" -o "$folder/$(basename "$source" .cpp).o"
    done
    ar rcs "$folder/librundle_core.a" "$folder"/*.o
    echo "core/ under $compiler with -Wall -Wextra -Wpedantic -Werror: no warnings"
done
