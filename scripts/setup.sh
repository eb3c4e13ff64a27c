# Sourced by run.sh and test.sh: finds a CPython 3.12, makes the virtual
# environment .venv beside the sources and installs the package into it with
# its test and image extras and the test-only core module.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/find_python.sh"
venv="$root/.venv"
make_venv "$venv"
python="$venv/bin/python"
"$python" -m pip install --quiet --disable-pip-version-check \
    -Ccmake.define.RUNDLE_BUILD_TESTING=ON "$root[test,images]"
