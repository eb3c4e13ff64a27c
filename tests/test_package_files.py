"""The package's files on a real file system: read errors that are both the
module's ValueError and the matching OSError, writes that leave the old
file or the whole new one and replace nothing but a regular file, names
that are not valid UTF-8, and a pixel limit for untrusted streams."""

from __future__ import annotations

import errno
import os
import pickle
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _pyrundle
import pyrundle
from conftest import LABEL_DTYPES, instance_map, run_unprivileged, with_flipped_payload_bit
from pyrundle.files import FileReadError, NotARegularFileError

MASK = np.kron(np.arange(6, dtype=np.uint8).reshape(2, 3), np.ones((4, 4), np.uint8))
OTHER = np.eye(40, dtype=np.uint8)


def in_a_missing_folder(tmp_path: Path) -> Path:
    return tmp_path / "no" / "m.rndl"


def folder(tmp_path: Path) -> Path:
    (tmp_path / "folder").mkdir()
    return tmp_path / "folder"


def through_a_file(tmp_path: Path) -> Path:
    pyrundle.write(tmp_path / "file.rndl", MASK)
    return tmp_path / "file.rndl" / "m.rndl"


def fifo(tmp_path: Path) -> Path:
    os.mkfifo(tmp_path / "pipe")
    return tmp_path / "pipe"


def make_device(path: Path) -> None:
    """A character device like /dev/null at `path` (made here, so that a
    fault that replaced it would not replace the system's own)."""
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def device(tmp_path: Path) -> Path:
    make_device(tmp_path / "null")
    return tmp_path / "null"


# (case, the name, the OSError class, its errno)
BAD_NAMES = [
    ("missing", in_a_missing_folder, FileNotFoundError, errno.ENOENT),
    ("folder", folder, IsADirectoryError, errno.EISDIR),
    ("through a file", through_a_file, NotADirectoryError, errno.ENOTDIR),
    ("FIFO", fifo, NotARegularFileError, None),
    ("device", device, NotARegularFileError, None),
]


@pytest.mark.parametrize(("make", "kind", "number"), [case[1:] for case in BAD_NAMES],
                         ids=[case[0] for case in BAD_NAMES])
@pytest.mark.parametrize("function", ["read", "info", "write"])
def test_file_errors_are_the_matching_oserror(tmp_path, make, kind, number, function):
    path = make(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    call = getattr(pyrundle, function)
    with pytest.raises(kind) as raised:
        call(path, MASK) if function == "write" else call(path)
    error = raised.value
    assert error.errno == number and error.filename == os.fspath(path)
    assert sorted(tmp_path.rglob("*")) == before  # nothing made, nothing replaced
    assert str(pickle.loads(pickle.dumps(error))) == str(error)  # crosses process borders
    if function == "write":
        return
    # Reading, it is also the module's ValueError, with the module's message.
    assert isinstance(error, ValueError) and isinstance(error, FileReadError)
    with pytest.raises(ValueError) as module_error:
        getattr(_pyrundle, function)(str(path))
    assert str(error) == str(module_error.value)


def test_permission_errors(shared_folder):
    locked = shared_folder / "locked.rndl"
    pyrundle.write(locked, MASK)
    locked.chmod(0)
    read_only = shared_folder / "read-only"
    read_only.mkdir()
    read_only.chmod(0o555)
    result = run_unprivileged(
        "import errno, pyrundle\n"
        f"for call in (lambda: pyrundle.read({str(locked)!r}),\n"
        f"             lambda: pyrundle.info({str(locked)!r}),\n"
        f"             lambda: pyrundle.write({str(read_only / 'm.rndl')!r}, numpy.eye(2, dtype='u1'))):\n"
        "    try:\n"
        "        call()\n"
        "    except PermissionError as error:\n"
        "        print(errno.errorcode[error.errno], isinstance(error, ValueError),"
        " error.filename)\n")
    assert result.stdout.splitlines() == [
        f"EACCES True {locked}", f"EACCES True {locked}",
        f"EACCES False {read_only / 'm.rndl'}"], result.stderr
    assert list(read_only.iterdir()) == []


def test_write_replaces_a_file_whole_and_keeps_its_permission_bits(tmp_path):
    path = tmp_path / "m.rndl"
    pyrundle.write(path, OTHER)
    path.chmod(0o640)
    pyrundle.write(path, MASK)
    assert np.array_equal(pyrundle.read(path), MASK)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["m.rndl"]  # no temporary file left


def test_new_files_get_the_usual_permissions(tmp_path):
    umask = os.umask(0o027)
    try:
        pyrundle.write(tmp_path / "m.rndl", MASK)
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "m.rndl").stat().st_mode) == 0o640


@pytest.mark.parametrize("link_to", ["file", "nowhere"])
def test_write_refuses_a_symbolic_link(tmp_path, link_to):
    target = tmp_path / "target.rndl"
    if link_to == "file":
        pyrundle.write(target, OTHER)
    link = tmp_path / "link.rndl"
    link.symlink_to(target)
    with pytest.raises(NotARegularFileError):
        pyrundle.write(link, MASK)
    assert link.is_symlink()
    assert np.array_equal(pyrundle.read(target), OTHER) if link_to == "file" \
        else not target.exists()


@pytest.mark.parametrize("writer", [pyrundle.write, _pyrundle.write],
                         ids=["pyrundle.write", "_pyrundle.write"])
def test_a_write_that_fails_midway(tmp_path, writer):
    # The child may write files of at most 4 KiB (as on a full disk, the
    # write call fails partway); the old stream is smaller than that, the new
    # one larger. The package leaves the old file; the module, as designed,
    # has already truncated it.
    path = tmp_path / "m.rndl"
    pyrundle.write(path, MASK)
    old = path.read_bytes()
    large = np.random.default_rng(3).integers(0, 255, (200, 200), dtype=np.uint8)
    code = ("import errno, resource, signal, numpy, _pyrundle, pyrundle\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
            "mask = numpy.random.default_rng(3).integers(0, 255, (200, 200), dtype=numpy.uint8)\n"
            "try:\n"
            f"    {writer.__module__}.write({str(path)!r}, mask)\n"
            "except OSError as error:\n"
            "    print(errno.errorcode[error.errno])\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.split() == ["EFBIG"], result.stderr
    assert len(pyrundle.encode(large)) > 4096
    if writer is pyrundle.write:
        assert path.read_bytes() == old
        assert [p.name for p in tmp_path.iterdir()] == ["m.rndl"]
    else:
        assert 0 < len(path.read_bytes()) <= 4096 and path.read_bytes() != old


NON_UTF8 = os.fsencode(b"mask-\xff\xfe.rndl".decode("utf-8", "surrogateescape"))


@pytest.mark.parametrize("kind", [bytes, os.fsdecode, lambda name: Path(os.fsdecode(name)),
                                  bytearray],
                         ids=["bytes", "str with surrogates", "Path", "bytearray"])
def test_names_that_are_not_valid_utf8(tmp_path, kind):
    name = kind(os.path.join(os.fsencode(tmp_path), NON_UTF8))
    pyrundle.write(name, MASK)
    assert np.array_equal(pyrundle.read(name), MASK)
    assert pyrundle.info(name)["shape"] == MASK.shape
    assert os.listdir(os.fsencode(tmp_path)) == [NON_UTF8]
    gone = kind(os.path.join(os.fsencode(tmp_path), b"gone-\xff.rndl"))
    with pytest.raises(FileNotFoundError, match=r"gone-\\xff\.rndl: No such file"):
        pyrundle.read(gone)


def stream_of_one_row(width: int) -> bytes:
    """A valid stream of one row of `width` zeros: 28 bytes whatever the
    width, since the row is a single run."""
    count_bits = width.bit_length()
    header = (b"rndl" + bytes([1, 0, count_bits, 1]) + (1).to_bytes(4, "little")
              + (1).to_bytes(4, "little") + width.to_bytes(4, "little"))
    fields = 1 | (width << 1)  # one run; its symbol index has no bits; its length
    payload = b"\0" + fields.to_bytes((1 + count_bits + 7) // 8, "little")
    return header + payload.ljust(8 * -(-len(payload) // 8), b"\0")


def test_the_one_row_stream_is_valid():
    assert np.array_equal(pyrundle.decode(stream_of_one_row(1000)), np.zeros((1, 1000)))


HUGE = stream_of_one_row(2**31)  # 28 bytes asking for 2 GiB


@pytest.mark.parametrize(("stream", "max_pixels", "refused"), [
    (HUGE, 10**8, True),
    (HUGE, 2**31 - 1, True),
    (pyrundle.encode(MASK), MASK.size, False),
    (pyrundle.encode(MASK), MASK.size - 1, True),
    (pyrundle.encode(MASK), None, False),
    (pyrundle.encode(np.zeros((0, 9), np.uint8)), 0, False),
    (pyrundle.encode(np.zeros((1, 1), np.uint8)), 0, True),
])
def test_max_pixels_refuses_larger_headers_before_allocating(tmp_path, stream, max_pixels,
                                                              refused):
    assert len(HUGE) == 28
    path = tmp_path / "m.rndl"
    path.write_bytes(stream)
    height, width = pyrundle.info_buffer(stream)["shape"]
    for decode in (lambda: pyrundle.decode(stream, max_pixels=max_pixels),
                   lambda: pyrundle.read(path, max_pixels=max_pixels)):
        if refused:
            with pytest.raises(ValueError, match=f"{height} x {width} = .* pixels is larger "
                                                 "than max_pixels"):
                decode()
        else:
            assert decode().shape == (height, width)


@pytest.mark.parametrize(("max_pixels", "error"), [(-1, ValueError), (1.5, TypeError),
                                                   ("9", TypeError)])
def test_max_pixels_must_be_a_count(max_pixels, error):
    with pytest.raises(error):
        pyrundle.decode(pyrundle.encode(MASK), max_pixels=max_pixels)


@pytest.mark.parametrize("version", [None, 2])
@pytest.mark.parametrize("dtype", LABEL_DTYPES, ids=str)
def test_every_dtype_through_the_file_functions(tmp_path, dtype, version):
    mask = instance_map(dtype)
    path = tmp_path / "m.rndl"
    pyrundle.write(path, mask, version=version)
    stream = path.read_bytes()
    assert stream == pyrundle.encode(mask, version=version)
    stream_version = 1 if version is None and dtype.itemsize == 1 else 2
    decoded_dtype = np.dtype(np.uint8) if stream_version == 1 else dtype
    header = pyrundle.info(path)
    assert header == pyrundle.info_buffer(stream)
    assert (header["version"], header["dtype"], header["shape"]) == (
        stream_version, decoded_dtype.name, mask.shape)
    back = pyrundle.read(path, max_pixels=mask.size, threads=2)
    assert back.dtype == decoded_dtype and np.array_equal(back.view(dtype), mask)
    with pytest.raises(ValueError, match="larger than max_pixels"):
        pyrundle.read(path, max_pixels=mask.size - 1)
    if stream_version == 2:
        path.write_bytes(with_flipped_payload_bit(stream))
        assert pyrundle.info(path) == header  # info reads no further than the header
        with pytest.raises(ValueError, match="Corrupt stream: the checksum"):
            pyrundle.read(path)
        for cut in (4, 8):  # short by the checksum, or by one 64-bit word
            path.write_bytes(stream[:-cut])
            with pytest.raises(ValueError, match="Corrupt stream|Error while reading file"):
                pyrundle.read(path)
