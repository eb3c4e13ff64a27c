#!/usr/bin/env bash
# Builds web/rundle.wasm (scripts/wasm.sh), runs rundle.js's own tests in
# Node (web/test/), and makes sure Chromium and its driver are there for
# the browser tests that scripts/test.sh then runs (tests/test_browser.py),
# installing Node, Chromium and chromedriver from Debian's packages when
# they are missing and we may (root).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
bash "$root/scripts/wasm.sh"
if ! command -v node >/dev/null 2>&1; then
    apt_install nodejs
fi
if ! command -v chromium >/dev/null 2>&1 || ! command -v chromedriver >/dev/null 2>&1; then
    apt_install chromium chromium-driver
fi
node --test "$root/web/test/"
