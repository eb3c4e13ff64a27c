#!/usr/bin/env bash
# Runs the tests that exercise NumPy (all but NUMPY1_LEFT_OUT in
# test_selections.sh, or the tests named) with NumPy 1.x instead of 2.x: the
# module must work with both at run time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
source "$root/scripts/test_selections.sh"
ignore_options NUMPY1_LEFT_OUT
venv="$root/.venv-numpy1"
install_for_tests "$venv" "numpy>=1.26,<2"
cd "$root"
"$venv/bin/python" -c 'import numpy; assert numpy.__version__.startswith("1."), numpy.__version__'
"$venv/bin/python" -m pytest -p no:cacheprovider "${skipped[@]}" "$@"
