#!/usr/bin/env bash
# Runs the tests of the bindings, the package and the command line (all but
# OTHER_PYTHON_LEFT_OUT in test_selections.sh, or the tests named) on every
# supported CPython other than 3.12 (which the README's test command covers),
# each with the package and the test-only module compiled for that version in
# its own environment .venv-<version>. Only the module and the package are
# tested there: the Zarr and Dask extras are left out (zarr 3 does not even
# support 3.10), so their tests and the type checks, which need them, skip.
# The 3.11 build uses the portable file code instead of the POSIX calls, so
# that the fallback passes the same tests. With RUNDLE_WHEELS=FOLDER (as CI
# runs it, after scripts/wheels.sh) the other versions install the wheel for
# their version from FOLDER instead of building the package again, so the
# tests run on the very wheels made.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
source "$root/scripts/test_selections.sh"
ignore_options OTHER_PYTHON_LEFT_OUT
cd "$root"
for python_version in "${SUPPORTED_PYTHONS[@]}"; do
    [ "$python_version" = 3.12 ] && continue
    options=(-Cbuild-dir="build/suite-{wheel_tag}")
    package="$root"
    label=""
    if [ "$python_version" = 3.11 ]; then
        options+=(-Ccmake.define.RUNDLE_PORTABLE_FILES=ON)
        label=", portable file code"
    elif [ -n "${RUNDLE_WHEELS:-}" ]; then
        package="$(ls "$RUNDLE_WHEELS"/pyrundle-*-"cp${python_version/./}"-*"$(uname -m)".whl)"
        label=", $(basename "$package")"
    fi
    echo "== tests on CPython $python_version$label"
    venv="$root/.venv-$python_version"
    package="$package" extras="test,images" install_for_tests "$venv" "${options[@]}"
    "$venv/bin/python" -m pytest -p no:cacheprovider "${skipped[@]}" "$@"
done
