"""The numcodecs codec against numcodecs' codec conformance checks. The
installed numcodecs ships no test helpers (numcodecs.tests.common), so the
same checks are written once here as a table: bytes, bytearray, array.array
and ndarray inputs in several memory layouts, decoded with and without
`out`; the configuration round trip; the repr; and streams written once
into tests/data/numcodecs that every later version must read back."""

from __future__ import annotations

import array
from pathlib import Path

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")

from pyrundle.numcodecs_codec import Rundle  # noqa: E402

FIXTURES = Path(__file__).resolve().parent / "data" / "numcodecs"
LABELS = np.kron(np.arange(12, dtype=np.uint8).reshape(3, 4) % 5, np.ones((6, 10), np.uint8))

# The arrays behind the fixture streams; never change them, add new ones.
FIXTURE_ARRAYS = {
    "labels_2d": LABELS,
    "labels_3d": np.stack([LABELS, LABELS[::-1], LABELS[:, ::-1]]),
    "ramp_1d": (np.arange(1000) // 37 % 256).astype(np.uint8),
    "single": np.full((1, 1), 201, np.uint8),
    "empty": np.zeros((4, 0), np.uint8),
    "labels_2d_uint16": LABELS.astype(np.uint16) * 13001,
    "labels_3d_int32": np.stack([LABELS, LABELS[::-1]]).astype(np.int32) * -400000 + 7,
    "ramp_1d_uint64": np.arange(1000, dtype=np.uint64) // 37 * (2**40 + 1),
}
WIDE = FIXTURE_ARRAYS["labels_3d_int32"]

# (case, input given to encode, the values it must decode to)
INPUTS = [
    ("bytes", LABELS.tobytes(), LABELS.ravel()),
    ("bytearray", bytearray(LABELS.tobytes()), LABELS.ravel()),
    ("array.array B", array.array("B", LABELS.tobytes()), LABELS.ravel()),
    ("memoryview", memoryview(LABELS), LABELS),
    ("ndarray C order", LABELS, LABELS),
    ("ndarray 1-D", LABELS.ravel(), LABELS.ravel()),
    ("ndarray 3-D", FIXTURE_ARRAYS["labels_3d"], FIXTURE_ARRAYS["labels_3d"]),
    ("ndarray strided view", LABELS[::2, 1::3], LABELS[::2, 1::3]),
    ("ndarray reversed rows", LABELS[::-1], LABELS[::-1]),
    ("ndarray read-only", np.lib.stride_tricks.as_strided(LABELS, writeable=False), LABELS),
    ("array.array i", array.array("i", WIDE.ravel().tolist()), WIDE.ravel()),
    ("array.array b", array.array("b", LABELS.ravel().tolist()), LABELS.ravel()),
    ("ndarray int32 3-D", WIDE, WIDE),
    ("ndarray uint16 strided view", FIXTURE_ARRAYS["labels_2d_uint16"][::3, 1::2],
     FIXTURE_ARRAYS["labels_2d_uint16"][::3, 1::2]),
    ("ndarray int32 little-endian", WIDE.astype("<i4"), WIDE),
]


@pytest.mark.parametrize(("case", "given", "expected"), INPUTS, ids=[c[0] for c in INPUTS])
def test_encode_decode(case, given, expected):
    codec = Rundle()
    stream = codec.encode(given)
    assert isinstance(stream, bytes)
    for wrapped in (stream, bytearray(stream), np.frombuffer(stream, np.uint8),
                    memoryview(stream)):
        decoded = codec.decode(wrapped)
        assert decoded.dtype == expected.dtype
        assert np.array_equal(decoded.reshape(expected.shape), expected)
        out = np.full(expected.shape, 255, expected.dtype)
        assert codec.decode(wrapped, out=out) is out
        assert np.array_equal(out, expected)
        flat_out = np.full(expected.size, 255, expected.dtype)
        codec.decode(wrapped, out=flat_out)
        assert np.array_equal(flat_out, expected.ravel())


def test_decode_into_a_fitting_out_writes_its_memory_directly():
    codec = Rundle()
    volume = FIXTURE_ARRAYS["labels_3d"]
    out = np.full(volume.shape, 255, np.uint8)
    before = out.ctypes.data
    codec.decode(codec.encode(volume), out=out)
    assert out.ctypes.data == before and np.array_equal(out, volume)
    bytes_out = bytearray(volume.size)  # not an ndarray: copied in
    codec.decode(codec.encode(volume), out=bytes_out)
    assert bytes(bytes_out) == volume.tobytes()


@pytest.mark.parametrize("given", [array.array("f", [1, 2]), array.array("d", [1, 2]),
                                   np.zeros(3, np.float64), np.zeros(3, np.complex128),
                                   np.zeros(3, ">i4")])
def test_other_element_types_refused(given):
    with pytest.raises(TypeError, match=r"stores (integer label chunks \(.*\) only|labels in "
                                        "the machine's byte order)"):
        Rundle().encode(given)


def test_a_flipped_bit_of_a_wide_stream_is_refused_by_its_checksum():
    damaged = bytearray(Rundle().encode(WIDE))
    damaged[30] ^= 0x10
    for out in (None, np.zeros(WIDE.shape, np.int32), bytearray(WIDE.nbytes)):
        with pytest.raises(ValueError, match="Corrupt stream: the checksum 0x[0-9a-f]{8} stored"):
            Rundle().decode(bytes(damaged), out=out)


def test_config_round_trip():
    codec = Rundle()
    config = codec.get_config()
    assert config == {"id": "rundle"}
    # numcodecs takes the id out before from_config, as get_codec does
    assert Rundle.from_config({k: v for k, v in config.items() if k != "id"}) == codec
    assert numcodecs.get_codec(dict(config)) == codec


@pytest.mark.parametrize(("codec", "text"), [(Rundle(), "Rundle()"),
                                             (Rundle(version=3), "Rundle(version=3)")])
def test_repr(codec, text):
    assert repr(codec) == text
    assert eval(repr(codec), {"Rundle": Rundle}) == codec


@pytest.mark.parametrize("name", list(FIXTURE_ARRAYS))
def test_backwards_compatibility(name):
    """Streams written once by an earlier version still decode, and this
    version writes the same bytes."""
    path = FIXTURES / f"{name}.rndl"
    expected = FIXTURE_ARRAYS[name]
    codec = numcodecs.get_codec({"id": "rundle"})
    stream = path.read_bytes()
    assert np.array_equal(codec.decode(stream).reshape(expected.shape), expected)
    assert codec.encode(expected) == stream


def compared_as_numcodecs_compares(chunk: np.ndarray, decoded) -> np.ndarray:
    """The decoded chunk as numcodecs' own round-trip check reads it: its
    bytes viewed as the chunk's dtype, reshaped in the chunk's order."""
    order = "F" if chunk.flags.f_contiguous and not chunk.flags.c_contiguous else "C"
    return numcodecs.compat.ensure_ndarray(decoded).view(chunk.dtype).reshape(chunk.shape,
                                                                              order=order)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32])
@pytest.mark.parametrize("shape", [(3, 4), (5, 3, 4), (1, 7)])
def test_a_fortran_ordered_chunk_comes_back_in_its_order(dtype, shape):
    chunk = np.asfortranarray(np.arange(np.prod(shape), dtype=dtype).reshape(shape) % 7)
    codec = Rundle()
    decoded = codec.decode(codec.encode(chunk))
    assert np.array_equal(compared_as_numcodecs_compares(chunk, decoded), chunk)
    assert np.array_equal(compared_as_numcodecs_compares(np.ascontiguousarray(chunk),
                                                          codec.decode(codec.encode(
                                                              np.ascontiguousarray(chunk)))),
                          chunk)


@pytest.mark.parametrize("dtype", [np.bool_, np.int8])
def test_one_byte_chunks_decode_as_their_bytes_in_uint8(dtype):
    """The convention the codec's docstring names: bool and int8 chunks come
    back as uint8 holding their bytes, which the chunk's dtype reads back."""
    chunk = (np.arange(12).reshape(3, 4) % 3 - (1 if dtype == np.int8 else 0)).astype(dtype)
    codec = Rundle()
    decoded = codec.decode(codec.encode(chunk))
    assert decoded.dtype == np.uint8
    assert np.array_equal(compared_as_numcodecs_compares(chunk, decoded), chunk)
    out = np.empty_like(chunk)
    codec.decode(codec.encode(chunk), out=out)
    assert np.array_equal(out, chunk)


@pytest.mark.parametrize("stream", [Rundle().encode(LABELS), Rundle().encode(WIDE)])
def test_decoding_into_an_object_out_is_refused(stream):
    for shape in ((LABELS.size,), LABELS.shape, WIDE.shape):
        out = np.empty(shape, object)
        with pytest.raises(TypeError, match="object dtype"):
            Rundle().decode(stream, out=out)
        assert all(item is None for item in out.flat)
