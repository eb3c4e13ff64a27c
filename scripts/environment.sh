# Sourced: functions that find a CPython of a given minor version
# (RUNDLE_PYTHON if set and of that version, then PATH, pyenv and the usual
# places) and make test environments. The caller sets `root`, the project
# folder. The README's commands run on 3.12; CI also runs the suite on every
# other supported version.

# The CPython versions the package supports, oldest first.
SUPPORTED_PYTHONS=(3.10 3.11 3.12 3.13)

# is_python VERSION INTERPRETER: true when INTERPRETER runs and is VERSION.
is_python() {
    [ -n "$2" ] && "$2" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$1')" \
        >/dev/null 2>&1
}

# find_python VERSION: prints the path of a CPython VERSION interpreter.
find_python() {
    local version="$1" pyenv_root candidate
    pyenv_root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
    for candidate in "${RUNDLE_PYTHON:-}" "python$version" "$pyenv_root"/versions/"$version".*/bin/python"$version" \
                     /usr/local/bin/python"$version" /usr/bin/python"$version" python3; do
        if is_python "$version" "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: no CPython $version found (set RUNDLE_PYTHON to one)" >&2
    return 1
}

# make_venv DIR [VERSION]: a virtual environment of CPython VERSION (default
# 3.12) in DIR, reused when it is one, with a current pip (the one an older
# interpreter bundles may not take -C build options).
make_venv() {
    local version="${2:-3.12}"
    if ! is_python "$version" "$1/bin/python"; then
        rm -rf "$1"
        "$(find_python "$version")" -m venv "$1"
        "$1/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
    fi
}

# install_for_tests DIR [PIP OPTIONS...]: a virtual environment in DIR (of
# CPython `python_version`, default 3.12) with the package (built from the
# sources, or the wheel named in `package`) and the extras named in `extras`
# (default: test,images,dask,coco), then the test-only core module from its own
# project, so that every script leaves the same environment able to run the
# tests. The PIP OPTIONS apply to both builds.
install_for_tests() {
    local venv="$1"
    shift
    local pip=("$venv/bin/python" -m pip install --quiet --disable-pip-version-check)
    # Chained, so that a failure fails the function even where the caller
    # tests its status (which turns off set -e inside it).
    make_venv "$venv" "${python_version:-3.12}" &&
        "${pip[@]}" "$@" "${package:-$root}[${extras:-test,images,dask,coco}]" &&
        "${pip[@]}" "$@" "$root/tests/core_binding"
}

# apt_install PACKAGE...: installs Debian packages, which needs root (as CI
# has); fails with a message otherwise.
apt_install() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "installing $* needs root" >&2
        return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null 2>&1
}
