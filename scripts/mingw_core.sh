#!/usr/bin/env bash
# Cross-compiles core/ for 64-bit Windows with Debian's MinGW-w64 compiler,
# every warning an error, and links it into a DLL: a Windows DLL may leave
# no symbol unresolved, so this proves core/ needs nothing POSIX or
# GNU-specific. Installs the compiler when it is missing and we may (root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
cxx=x86_64-w64-mingw32-g++-win32
if ! command -v "$cxx" >/dev/null 2>&1; then
    apt_install g++-mingw-w64-x86-64-win32
fi
flags=(-std=c++17 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
folder="$root/build/mingw"
rm -rf "$folder"
mkdir -p "$folder"
for source in "$root"/core/*/*.cpp; do
    "$cxx" "${flags[@]}" -c "$source" -o "$folder/$(basename "$source" .cpp).o"
done
"$cxx" -shared -static-libgcc -static-libstdc++ "$folder"/*.o -o "$folder/rundle_core.dll" \
    -Wl,--export-all-symbols
echo "core/ cross-compiled for Windows with no warning and no unresolved symbol: build/mingw/rundle_core.dll"
