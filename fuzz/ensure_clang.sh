#!/usr/bin/env bash
# Makes sure clang++ with libFuzzer is there; installs Debian's clang and its
# runtime libraries when it is missing and we may (root). Exits non-zero
# when clang cannot be had.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
has_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer - -o /tmp/rundle-libfuzzer-probe >/dev/null 2>&1
}
if has_libfuzzer; then
    exit 0
fi
apt_install clang libclang-rt-dev || apt_install clang libclang-rt-14-dev
has_libfuzzer
