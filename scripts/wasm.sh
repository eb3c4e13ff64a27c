#!/usr/bin/env bash
# Builds web/rundle.wasm, the decoder for web/rundle.js, from core/'s
# sources with Debian's emscripten (web/wasm/CMakeLists.txt), installing
# the compiler and CMake when they are missing and we may (root). Prints the
# module's size.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
if ! command -v emcmake >/dev/null 2>&1; then
    apt_install emscripten
fi
if ! command -v cmake >/dev/null 2>&1; then
    apt_install cmake
fi
folder="$root/build/wasm"
emcmake cmake -S "$root/web/wasm" -B "$folder" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$folder" --parallel "${RUNDLE_BUILD_JOBS:-2}"
cp "$folder/rundle.wasm" "$root/web/rundle.wasm"
echo "web/rundle.wasm: $(stat -c %s "$root/web/rundle.wasm") bytes"
