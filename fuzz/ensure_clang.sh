#!/usr/bin/env bash
# Makes sure clang++ with libFuzzer is there; installs Debian's clang and its
# runtime libraries when it is missing and we may (root). Exits non-zero
# when clang cannot be had.
set -euo pipefail
has_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer - -o /tmp/rundle-libfuzzer-probe >/dev/null 2>&1
}
if has_libfuzzer; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "clang with libFuzzer is missing and installing it needs root" >&2
    exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
has_libfuzzer
