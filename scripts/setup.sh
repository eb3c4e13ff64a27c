# Sourced by run.sh and test.sh: finds a CPython 3.12, makes the virtual
# environment .venv beside the sources and installs the package into it with
# the test-only core module and the extras in `extras` (default test,browser,images,dask,coco,docs).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
venv="$root/.venv"
install_for_tests "$venv"
python="$venv/bin/python"
