#!/usr/bin/env bash
# Runs the tests that drive the native code (all but SANITIZER_LEFT_OUT in
# test_selections.sh, or the tests named) against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of the extension (gcc's runtimes,
# preloaded into the interpreter). Any report aborts the run and fails it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
source "$root/scripts/test_selections.sh"
ignore_options SANITIZER_LEFT_OUT
venv="$root/.venv-asan"
install_for_tests "$venv" -Ccmake.define.RUNDLE_SANITIZE=ON -Cbuild-dir=build/asan
cd "$root"
# CPython keeps some memory until exit by design, so leak checking is left
# to the fuzz targets; allocator_may_return_null lets a huge allocation fail
# with MemoryError as it would without the sanitizer.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider "${skipped[@]}" "$@"
