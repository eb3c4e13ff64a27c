#!/usr/bin/env bash
# The source distribution: built with `python -m build --sdist` into dist/,
# unpacked into a temporary folder (beside a link to ../shared, the real
# masks, when there is one), installed from the sdist file with the usual
# test extras into a new virtual environment there, with the test-only
# module from the unpacked tests/core_binding; then the suite, pytest
# arguments passed on, runs from the unpacked copy against that
# installation, so the sdist carries everything a build and the tests need.
# The build and the tests use the system compiler, as a user's pip would.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
cd "$root"
tools="$root/build/wheel-tools"
make_venv "$tools"
"$tools/bin/python" -m pip install --quiet --disable-pip-version-check build
mkdir -p dist
rm -f dist/pyrundle-*.tar.gz
"$tools/bin/python" -m build --sdist --outdir dist "$root" | tail -1
sdist="$(ls "$root"/dist/pyrundle-*.tar.gz)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
tar -xzf "$sdist" -C "$scratch"
unpacked="$(ls -d "$scratch"/pyrundle-*/)"
unpacked="${unpacked%/}"
if [ -d "$root/../shared" ]; then
    ln -s "$(cd "$root/../shared" && pwd)" "$scratch/shared"
fi
echo "== $(basename "$sdist") installed into a clean environment"
(root="$unpacked" package="$sdist" install_for_tests "$scratch/venv")
echo "== the suite from the unpacked sdist"
cd "$unpacked"
"$scratch/venv/bin/python" -m pytest -p no:cacheprovider "$@"
