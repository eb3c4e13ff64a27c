#!/usr/bin/env bash
# Runs the test suite with NumPy 1.x instead of 2.x: the module must work
# with both at run time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/find_python.sh"
venv="$root/.venv-numpy1"
make_venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    -Ccmake.define.RUNDLE_BUILD_TESTING=ON "$root[test,images]" "numpy>=1.26,<2"
cd "$root"
"$venv/bin/python" -c 'import numpy; assert numpy.__version__.startswith("1."), numpy.__version__'
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"
