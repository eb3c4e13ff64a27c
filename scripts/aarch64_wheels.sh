#!/usr/bin/env bash
# The aarch64 wheels: cross-built by scripts/wheels.sh with Zig's clang for
# glibc 2.17 (manylinux2014_aarch64), then tested for real under emulation.
# An arm64 Debian root made with debootstrap from Debian's packages runs
# through qemu-user-static; its CPython gets NumPy, pytest and the test
# requirements from the package registry, installs the wheel and the
# test-only module (cross-built the same way), runs the smoke test, reports
# the kernels the CPU-feature dispatch chose and runs a slice of the suite:
# round trips of every version and label type on the real masks, the stream
# model, hostile streams, the checksum, the exception mapping and a thread
# that CPython ends inside a batch.
#
# Usage: bash scripts/aarch64_wheels.sh [3.10 3.11 ...] (default: every
# supported version). Every named version gets its wheel; those of which a
# Debian release ships a CPython for arm64 (3.11 in bookworm, 3.13 in
# trixie) are tested: no registry reached has an arm64 CPython 3.10 or 3.12
# (docs/development.md, "ARM"). Needs root (apt-get, debootstrap, chroot,
# mount); the roots stay in build/arm64-root-<release> for the next run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/environment.sh"
source "$root/scripts/zig_tools.sh"
cd "$root"
versions=("$@")
if [ ${#versions[@]} -eq 0 ]; then
    versions=("${SUPPORTED_PYTHONS[@]}")
fi
# The Debian release whose arm64 CPython is each version.
declare -A RELEASE_OF=([3.11]=bookworm [3.13]=trixie)
SLICE=(tests/test_decode.py tests/test_encode.py tests/test_bool_labels.py
       tests/test_stream_format.py tests/test_hostile_streams.py tests/test_crc32c.py
       tests/test_module_exceptions.py
       tests/test_threads_and_leaks.py::test_a_thread_ended_in_native_code_by_finalization_leaves_a_clean_exit)
# Left out under emulation: the two tests of huge label tables and extents,
# about two minutes each there.
SLOW="not test_many_distinct_labels and not test_largest_extent_is_accepted"
# Test requirements (the test and images extras but the type checker).
REQUIREMENTS=(numpy pytest pillow tifffile google-crc32c)

RUNDLE_WHEEL_ARCH=aarch64 bash "$root/scripts/wheels.sh" "${versions[@]}"

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -x /usr/bin/qemu-aarch64-static ] || missing+=(qemu-user-static binfmt-support)
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
# The kernel runs arm64 programs through qemu once binfmt_misc knows it.
[ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null ||
    update-binfmts --enable qemu-aarch64

mounts=()
unmount_all() {
    local index
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        umount "${mounts[index]}" || true
    done
    mounts=()
}
trap unmount_all EXIT
# bind FOLDER TARGET [ro]: FOLDER seen at TARGET, read-only with ro.
bind() {
    mkdir -p "$2"
    mount --bind "$1" "$2"
    mounts+=("$2")
    if [ "${3:-}" = ro ]; then mount -o remount,bind,ro "$2"; fi
}

# make_root RELEASE: prints the folder of an arm64 root of RELEASE with its
# CPython, made once.
make_root() {
    local folder="$root/build/arm64-root-$1"
    if [ ! -f "$folder/.rundle-root-made" ]; then
        rm -rf "$folder"
        debootstrap --arch=arm64 --variant=minbase --include=python3,python3-venv,ca-certificates \
            "$1" "$folder" >&2
        touch "$folder/.rundle-root-made"
    fi
    echo "$folder"
}

# test_environment FOLDER: a virtual environment in the root, /opt/rundle-venv,
# with the test requirements, made once.
test_environment() {
    [ -f "$1/opt/rundle-venv/.rundle-ready" ] && return 0
    # This machine's name servers and trusted certificates, for the registry.
    cp /etc/resolv.conf "$1/etc/resolv.conf"
    cp /etc/ssl/certs/ca-certificates.crt "$1/etc/ssl/certs/ca-certificates.crt"
    in_root "$1" /usr/bin/python3 -m venv --clear /opt/rundle-venv
    in_root "$1" /opt/rundle-venv/bin/python -m pip install --quiet \
        --disable-pip-version-check "${REQUIREMENTS[@]}"
    touch "$1/opt/rundle-venv/.rundle-ready"
}

# in_root FOLDER COMMAND...: runs COMMAND in the arm64 root, emulated.
in_root() {
    local folder="$1"
    shift
    chroot "$folder" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        PYTHONDONTWRITEBYTECODE=1 "$@"
}

# The test-only module's wheel for the root's CPython, cross-built too.
testing_wheel() {
    local version="$1" builder="$root/build/wheel-env-$1"
    make_venv "$builder" "$version" >&2
    rm -rf "$root/build/aarch64-testing-$version"
    RUNDLE_ZIG_TOOLS="$root/build/wheel-tools/zig-aarch64-linux-gnu.2.17" \
        zig_wheel "$builder/bin/python" aarch64 "$root/tests/core_binding" \
        "$root/build/aarch64-testing-$version"
    ls "$root/build/aarch64-testing-$version"/*.whl
}

tested=0
for version in "${versions[@]}"; do
    release="${RELEASE_OF[$version]:-}"
    if [ -z "$release" ]; then
        echo "== CPython $version: no Debian release ships it for arm64; its wheel is built, not run"
        continue
    fi
    echo "== aarch64 wheel for CPython $version under emulation ($release's CPython)"
    started=$SECONDS
    folder="$(make_root "$release")"
    wheel="$(ls dist/pyrundle-*-"cp${version/./}"-*aarch64.whl)"
    testing="$(testing_wheel "$version")"
    bind /proc "$folder/proc"
    bind /dev "$folder/dev"
    bind "$root" "$folder/rundle/project" ro
    if [ -d "$root/../shared" ]; then bind "$root/../shared" "$folder/rundle/shared" ro; fi
    test_environment "$folder"
    cp "$wheel" "$testing" "$folder/tmp/"
    in_root "$folder" /opt/rundle-venv/bin/python -m pip uninstall --quiet --yes \
        pyrundle rundle-testing 2>/dev/null || true
    in_root "$folder" /opt/rundle-venv/bin/python -m pip install --quiet \
        --disable-pip-version-check "/tmp/$(basename "$wheel")" "/tmp/$(basename "$testing")"
    in_root "$folder" /bin/sh -c 'cd /tmp && exec /opt/rundle-venv/bin/python /rundle/project/scripts/smoke_test.py'
    in_root "$folder" /opt/rundle-venv/bin/python -c '
import platform, _rundle_testing as core
crc, compare = core.crc32c_kernel_name(), core.byte_compare_kernel_name()
print(f"{platform.machine()}: CRC-32C kernel {crc}, comparison kernels {compare}")
assert (crc, compare) == ("table", "portable"), (crc, compare)'
    in_root "$folder" /bin/sh -c "cd /rundle/project && exec /opt/rundle-venv/bin/python -m pytest \
        -q -p no:cacheprovider --durations=5 -k '$SLOW' ${SLICE[*]}"
    unmount_all
    echo "== CPython $version under emulation: $((SECONDS - started)) s"
    tested=$((tested + 1))
done
[ "$tested" -gt 0 ] || { echo "no version was tested under emulation" >&2; exit 1; }
