# Sourced by run.sh and test.sh: finds a CPython 3.12, makes the virtual
# environment .venv beside the sources and installs the package into it with
# its test and image extras and the test-only core module.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

is_python312() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python312() {
    local pyenv_root candidate
    pyenv_root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
    for candidate in "${RUNDLE_PYTHON:-}" python3.12 "$pyenv_root"/versions/3.12*/bin/python3.12 \
                     /usr/local/bin/python3.12 /usr/bin/python3.12 python3; do
        if is_python312 "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: no CPython 3.12 found (set RUNDLE_PYTHON to one)" >&2
    return 1
}

if ! is_python312 "$venv/bin/python"; then
    rm -rf "$venv"
    "$(find_python312)" -m venv "$venv"
fi
python="$venv/bin/python"
"$python" -m pip install --quiet --disable-pip-version-check \
    -Ccmake.define.RUNDLE_BUILD_TESTING=ON "$root[test,images]"
