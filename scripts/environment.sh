# Sourced: functions that find a CPython 3.12 interpreter (RUNDLE_PYTHON if
# set, then PATH, pyenv and the usual places) and make test environments.
# The caller sets `root`, the project folder.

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

# make_venv DIR: a 3.12 virtual environment in DIR, reused when it is one.
make_venv() {
    if ! is_python312 "$1/bin/python"; then
        rm -rf "$1"
        "$(find_python312)" -m venv "$1"
    fi
}

# install_for_tests DIR [PIP OPTIONS...]: a 3.12 virtual environment in DIR
# with the package, the test-only core module and the extras named in
# `extras` (default: test,images), so that every script leaves the same
# environment able to run the tests.
install_for_tests() {
    local venv="$1"
    shift
    make_venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
        -Ccmake.define.RUNDLE_BUILD_TESTING=ON "$@" "$root[${extras:-test,images}]"
}
