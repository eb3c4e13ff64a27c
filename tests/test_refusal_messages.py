"""The package names what is wrong with bytes it cannot read: files of
other formats, bytes that are no stream, streams cut short and streams
followed by other bytes, through every reader of bytes and of files."""

from __future__ import annotations

import io

import numpy as np
import pytest

import pyrundle

PIL = pytest.importorskip("PIL.Image")
tifffile = pytest.importorskip("tifffile")

MASK = np.kron(np.arange(12, dtype=np.uint16).reshape(3, 4), np.ones((5, 5), np.uint16))
V1 = pyrundle.encode(MASK.astype(np.uint8))
V2 = pyrundle.encode(MASK, key_row_interval=4)
V3 = pyrundle.encode(MASK, version=3, key_row_interval=4)


def png() -> bytes:
    out = io.BytesIO()
    PIL.fromarray(MASK.astype(np.uint8)).save(out, format="PNG")
    return out.getvalue()


def tiff() -> bytes:
    out = io.BytesIO()
    tifffile.imwrite(out, MASK)
    return out.getvalue()


def npy() -> bytes:
    out = io.BytesIO()
    np.save(out, MASK)
    return out.getvalue()


# (case, bytes, message): every reader refuses the bytes with the message
# (a file's reader after "Error while reading file NAME: ").
CASES = [
    ("PNG", png(), r"not a rundle stream \(it looks like a PNG image; a stream starts with "
                   r"b'rndl'\)"),
    ("TIFF", tiff(), r"not a rundle stream \(it looks like a TIFF image;"),
    (".npy", npy(), r"not a rundle stream \(it looks like a NumPy \.npy file;"),
    ("random bytes", bytes(np.random.default_rng(3).integers(0, 256, 100, np.uint8)),
     r"not a rundle stream \(it starts with b'\\x.*'; a stream starts with b'rndl'\)"),
    ("no bytes", b"", r"not a rundle stream \(no bytes at all\)"),
    ("version 1, 4 bytes of a header", b"rndl", "a rundle stream cut short: 4 bytes, fewer "
                                                "than its header's 20"),
    ("version 1 cut short", V1[:-5], f"a version-1 rundle stream cut short or followed by "
                                     f"other bytes: its {len(V1) - 5} bytes are not 4 more"),
    ("version 1 cut to 2 words", V1[:36], "a version-1 rundle stream cut short \\(or with a "
                                          "broken header\\): it has 36 bytes, its header "
                                          "asks for at least 44"),
    ("version 2 cut short", V2[:-3], "a version-2 rundle stream cut short or followed by"),
    ("version 3 cut to its index", V3[:28], "a version-3 rundle stream cut short \\(or with a "
                                            "broken header\\): it has 28 bytes, its header "
                                            "asks for at least 52"),
    ("version 2 header cut short", V2[:22], "a version-2 rundle stream cut short: 22 bytes, "
                                            "fewer than the 28 of its header and checksum"),
    ("version 9", V2[:4] + b"\x09" + V2[5:], "a rundle stream of version 9, which this "
                                             "reader does not read"),
    ("version 1 with 4 bytes more", V1 + b"abcd",
     f"4 bytes after the end of a {len(V1)}-byte rundle stream \\(of version 1\\)"),
    ("version 2 with 4 bytes more", V2 + bytes(4),
     f"4 bytes after the end of a {len(V2)}-byte rundle stream \\(of version 2\\)"),
    ("version 3 with 12 bytes more", V3 + b"\n" * 12,
     f"12 bytes after the end of a {len(V3)}-byte rundle stream \\(of version 3\\)"),
    ("version 3 with 8 bytes more", V3 + bytes(8),
     f"8 bytes after the end of a {len(V3)}-byte rundle stream \\(of version 3\\)"),
]
READERS = {
    "decode": pyrundle.decode,
    "decode rows": lambda data: pyrundle.decode(data, rows=slice(2, 3)),
    "labels": pyrundle.labels,
    "summaries": pyrundle.summaries,
}


@pytest.mark.parametrize(("case", "data", "message"), CASES, ids=[c[0] for c in CASES])
def test_refused_bytes_are_named(tmp_path, case, data, message):
    for name, reader in READERS.items():
        with pytest.raises(ValueError, match=f"^{message}") as refusal:
            reader(data)
        assert type(refusal.value) is ValueError, name
    path = tmp_path / "mask.rndl"
    path.write_bytes(data)
    with pytest.raises(pyrundle.StreamReadError, match=f"^Error while reading file .*: "
                                                       f"{message}"):
        pyrundle.read(path)


@pytest.mark.parametrize(("case", "data", "message"),
                         [case for case in CASES if "more" not in case[0]],
                         ids=[c[0] for c in CASES if "more" not in c[0]])
def test_headers_refused_by_info_are_named(tmp_path, case, data, message):
    if case == "version 3 cut to its index" or case.startswith("version 1 cut to"):
        return  # a header-only reader does not look at the payload's size
    with pytest.raises(ValueError, match=f"^{message}"):
        pyrundle.info_buffer(data)
    path = tmp_path / "mask.rndl"
    path.write_bytes(data)
    with pytest.raises(pyrundle.StreamReadError, match=f": {message}"):
        pyrundle.info(path)


def test_other_faults_keep_their_words():
    flipped = bytearray(V2)
    flipped[30] ^= 1
    with pytest.raises(ValueError, match="^Corrupt stream: the checksum 0x"):
        pyrundle.decode(bytes(flipped))
    with pytest.raises(ValueError, match="larger than max_pixels"):
        pyrundle.decode(V2, max_pixels=10)


@pytest.mark.parametrize("head", [b"ab'cdefghij", b"a'b\"cdefgh", b"\t\n\r\\\x7f\x00\x1f~ ",
                                  b"\xff\xfe\x80 q\"\"x", b"rnd"])
def test_bytes_that_are_no_stream_are_shown_as_python_shows_bytes(head):
    # The native words write the first bytes as repr() writes a bytes object.
    with pytest.raises(ValueError) as refusal:
        pyrundle.decode(head + b"x")
    assert str(refusal.value) == (f"not a rundle stream (it starts with {(head + b'x')[:8]!r}; "
                                  f"a stream starts with b'rndl')")
