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

# The files a build of the package or of the test-only module reads: when
# none of them changed, an installed environment is still current.
BUILD_INPUTS=(CMakeLists.txt pyproject.toml cmake core python tests/core_binding fuzz/targets
              scripts/environment.sh scripts/setup.sh)

# install_key [PIP OPTIONS...]: prints a hash of everything but the extras
# that an installation by install_for_tests depends on: the contents of the
# build inputs (tracked or new, as they are in the work tree now), the wheel
# named in `package` if any, the Python version and the pip options. Prints
# nothing where git cannot list the files, so that the caller always installs.
install_key() {
    (cd "$root" && git rev-parse --is-inside-work-tree >/dev/null 2>&1) || return 0
    {
        printf '%s\n' "${package:-$root}" "${python_version:-3.12}" "$@"
        if [ -n "${package:-}" ] && [ -f "$package" ]; then sha256sum "$package"; fi
        # A file listed but gone is left out of the hash, which changes it.
        (cd "$root" && git ls-files -z --cached --others --exclude-standard -- "${BUILD_INPUTS[@]}" |
            sort -zu | xargs -0 sha256sum -- 2>/dev/null) || true
    } | sha256sum | cut -d' ' -f1
}

# has_extras WANTED INSTALLED: true when every extra in the comma-separated
# list WANTED is in the comma-separated list INSTALLED.
has_extras() {
    local extra
    for extra in ${1//,/ }; do
        [[ ",$2," == *",$extra,"* ]] || return 1
    done
}

# install_for_tests DIR [PIP OPTIONS...]: a virtual environment in DIR (of
# CPython `python_version`, default 3.12) with the package (built from the
# sources, or the wheel named in `package`) and the extras named in `extras`
# (default: test,browser,images,dask,coco,docs), then the test-only core module from its own
# project, so that every script leaves the same environment able to run the
# tests. The PIP OPTIONS apply to both builds. The stamp file in DIR holds
# the install_key of the last installation and its extras: when the key is
# the same, those extras include the ones wanted and both modules import,
# nothing is rebuilt (a second run on unchanged sources starts the tests at
# once); RUNDLE_REINSTALL=1 rebuilds all the same.
install_for_tests() {
    local venv="$1"
    shift
    local pip=("$venv/bin/python" -m pip install --quiet --disable-pip-version-check)
    local stamp="$venv/.rundle-install-stamp" wanted="${extras:-test,browser,images,dask,coco,docs}" key
    key="$(install_key "$@")"
    if [ -n "$key" ] && [ "${RUNDLE_REINSTALL:-0}" != 1 ] && [ -f "$stamp" ] &&
        [ "$(sed -n 1p "$stamp")" = "$key" ] && has_extras "$wanted" "$(sed -n 2p "$stamp")" &&
        "$venv/bin/python" -c "import pyrundle._native, _pyrundle, _rundle_testing" 2>/dev/null; then
        return 0
    fi
    # Chained, so that a failure fails the function even where the caller
    # tests its status (which turns off set -e inside it).
    make_venv "$venv" "${python_version:-3.12}" &&
        rm -f "$stamp" &&
        "${pip[@]}" "$@" "${package:-$root}[$wanted]" &&
        "${pip[@]}" "$@" "$root/tests/core_binding" &&
        if [ -n "$key" ]; then printf '%s\n%s\n' "$key" "$wanted" > "$stamp"; fi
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
