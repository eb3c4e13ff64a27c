"""The version-2 stream model: its worked example byte for byte, round trips
of every label dtype and key row interval, the refusals of broken streams
in the reader's order; and, once the codec writes version 2, the codec
against the model byte for byte."""

from __future__ import annotations

import inspect
import re
import struct
from pathlib import Path

import numpy as np
import pytest

from conftest import WORKED_EXAMPLES, WORKED_EXAMPLES_V2, WORKED_EXAMPLES_V3, worked_example_stream
from stream_model import (LABEL_TYPES, resealed, crc32c, decode_model_v2, encode_model_v2, header_bytes_v2,
                          key_row_count, label_limits, label_type_of, with_checksum)

DTYPES = [np.dtype(dtype) for dtype in LABEL_TYPES.values()]
WORKED = WORKED_EXAMPLES_V2["5x4 uint16 with key rows 2 and 4"]


def worked_mask() -> np.ndarray:
    return np.array(WORKED["rows"], WORKED["dtype"])


def worked_stream() -> bytes:
    return worked_example_stream(WORKED["stream"])


def integers_of(dtype: np.dtype) -> np.dtype:
    """The integer dtype labels of `dtype` are drawn in (uint8 for bool)."""
    return np.dtype(np.uint8) if dtype == np.bool_ else dtype


def random_mask(rng: np.random.Generator, dtype: np.dtype, height: int, width: int) -> np.ndarray:
    """Labels drawn from a few values that include the dtype's extremes (and
    -1 for signed types), so the table's unsigned order matters."""
    low, high = label_limits(dtype)
    extremes = [low, high, 0] + ([-1] if low < 0 else [])
    others = rng.integers(low, high, size=3, dtype=integers_of(dtype).type,
                          endpoint=True).tolist()
    values = np.array(extremes + others, integers_of(dtype)).astype(dtype)
    chosen = values[rng.permutation(len(values))[:rng.integers(1, len(values) + 1)]]
    mask = rng.choice(chosen, size=(height, width))
    # Repeated rows and columns give unchanged runs and skips.
    for row in range(1, height):
        if rng.random() < 0.4:
            mask[row] = mask[row - 1]
    for column in range(1, width):
        if rng.random() < 0.4:
            mask[:, column] = mask[:, column - 1]
    return np.ascontiguousarray(mask, dtype)


SHAPES = [(1, 1), (1, 9), (9, 1), (2, 2), (7, 5), (12, 17)]


def intervals(height: int) -> list[int]:
    return sorted({0, 1, 2, 3, max(height - 1, 0), height, height + 1})


def test_worked_example_bytes():
    mask = worked_mask()
    stream = worked_stream()
    assert encode_model_v2(mask, WORKED["key_row_interval"]) == stream
    assert len(stream) == 24 + 16 + 2 * 8 + 4
    assert struct.unpack_from("<QQ", stream, 40) == (82, 104)
    decoded = decode_model_v2(stream)
    assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask)


def test_checksum_is_crc32c():
    assert crc32c(b"123456789") == 0xE3069283


@pytest.mark.parametrize(("dtype", "labels", "table"), [
    ("int16", [5, -1], "0500 FFFF"),
    ("int8", [-128, 127, 0], "00 7F 80"),
    ("uint32", [70000, 1], "01000000 70110100"),
    ("int64", [-2, 3], "0300000000000000 FEFFFFFFFFFFFFFF"),
])
def test_symbol_table_ascends_by_unsigned_bit_pattern(dtype, labels, table):
    mask = np.array([labels], dtype)
    stream = encode_model_v2(mask, 0)
    expected = bytes.fromhex(table.replace(" ", ""))
    assert stream[24:24 + len(expected)] == expected
    assert np.array_equal(decode_model_v2(stream), mask)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_model_round_trips(dtype):
    rng = np.random.default_rng(int(dtype.num))
    for height, width in SHAPES:
        for _ in range(3):
            mask = random_mask(rng, dtype, height, width)
            for key_row_interval in intervals(height):
                stream = encode_model_v2(mask, key_row_interval)
                key_rows = key_row_count(height, width, key_row_interval)
                assert len(stream) % 8 == 4
                assert stream[22:24] == struct.pack("<H", key_row_interval)
                decoded = decode_model_v2(stream)
                assert decoded.dtype == dtype and np.array_equal(decoded, mask), (
                    mask, key_row_interval)
                # Decoding checked every key row's index entry; there are n of them.
                assert len(stream) >= 24 + 8 * key_rows + 4


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_masks_without_pixels_are_28_bytes(dtype, shape):
    mask = np.zeros(shape, dtype)
    stream = encode_model_v2(mask, 0)
    assert len(stream) == 28
    assert stream[4:12] == bytes([2, 0, 0, 0, 0, 0, 0, 0])
    assert stream[20:24] == bytes([label_type_of(dtype), 0, 0, 0])
    decoded = decode_model_v2(stream)
    assert decoded.shape == shape and decoded.dtype == dtype


def test_every_flipped_bit_is_refused():
    stream = worked_stream()
    for bit in range(8 * len(stream)):
        damaged = bytearray(stream)
        damaged[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError) as refusal:
            decode_model_v2(bytes(damaged))
        if bit >= 8 * 24:  # payload, index, checksum: only the checksum can tell
            assert "checksum" in str(refusal.value)


def empty_stream(key_row_interval: int) -> bytes:
    return with_checksum(header_bytes_v2(0, 0, 0, 0, 0, 5, 2, key_row_interval))


def short_for_index() -> bytes:
    # A 3 x 1 mask with key rows 1 and 2 needs 16 bytes of index: none are there.
    return with_checksum(header_bytes_v2(0, 1, 1, 1, 3, 1, 1, 1))


REFUSALS = [
    ("too short for a version-2 header", lambda: worked_stream()[:20],
     "Data is not a valid rundle file. Header is missing."),
    ("unknown version", lambda: resealed(worked_stream(), 4, b"\x03"),
     "This file was created with a different version of rundle."),
    ("label_type 0", lambda: resealed(worked_stream(), 20, b"\x00"),
     "Corrupt stream: the label type 0 "),
    ("label_type 10", lambda: resealed(worked_stream(), 20, b"\x0a"),
     "Corrupt stream: the label type 10 "),
    ("reserved byte set", lambda: resealed(worked_stream(), 21, b"\x01"),
     "Corrupt stream: the reserved byte"),
    ("key row interval without pixels", lambda: empty_stream(1),
     "Corrupt stream: a mask without pixels has the key row interval 1"),
    ("too short for its index", short_for_index,
     "Corrupt stream: a stream of 28 bytes is too short"),
    ("more key rows than the index holds", lambda: resealed(worked_stream(), 12, b"\x63"),
     "Corrupt stream: a stream of 60 bytes is too short"),
    ("checksum", lambda: worked_stream()[:-1] + bytes([worked_stream()[-1] ^ 0x80]),
     "Corrupt stream: the checksum 0xe88b9525 stored in the stream does not match 0x688b9525"),
    ("first index entry off", lambda: resealed(worked_stream(), 40, struct.pack("<Q", 84)),
     "Corrupt stream: the record of key row 2 starts at payload bit 82, not at bit 84"),
    ("second index entry off", lambda: resealed(worked_stream(), 48, struct.pack("<Q", 103)),
     "Corrupt stream: the record of key row 4 starts at payload bit 104, not at bit 103"),
]


@pytest.mark.parametrize(("name", "make_stream", "message"), REFUSALS,
                         ids=[name for name, _, _ in REFUSALS])
def test_model_refusals(name, make_stream, message):
    with pytest.raises(ValueError) as refusal:
        decode_model_v2(make_stream())
    assert str(refusal.value).startswith(message)


def test_key_row_record_is_checked_like_row_0():
    # Key row 2's run count 3 -> 2: its runs no longer cover the row.
    stream = worked_stream()
    payload = bytearray(stream[24:40])
    payload[82 // 8] ^= 1 << (82 % 8)
    with pytest.raises(ValueError, match=r"^Corrupt stream: the runs of row 2 cover"):
        decode_model_v2(resealed(stream, 24, bytes(payload)))


# The codec against the model, once the codec writes version 2.

@pytest.fixture(scope="module")
def codec():
    pyrundle = pytest.importorskip("pyrundle")
    if "version" not in inspect.signature(pyrundle.encode).parameters:
        pytest.skip("pyrundle.encode does not write version 2 yet")
    return pyrundle


def cross_check_masks():
    rng = np.random.default_rng(77)
    for dtype in DTYPES:
        for height, width in SHAPES + [(40, 33)]:
            yield f"{dtype} random {height}x{width}", random_mask(rng, dtype, height, width)
        low, high = label_limits(dtype)
        integers = integers_of(dtype)
        blocks = rng.integers(low, high, (4, 3), dtype=integers.type, endpoint=True)
        yield f"{dtype} blocks", np.kron(blocks, np.ones((9, 11), integers)).astype(dtype)
        stripes = np.array([high, low, 1], integers).astype(dtype)[np.arange(70) // 5 % 3]
        yield f"{dtype} stripes", np.tile(stripes, (23, 1))
        yield f"{dtype} constant", np.full((6, 50), high, dtype)
        for shape in [(0, 0), (0, 4), (3, 0)]:
            yield f"{dtype} empty {shape}", np.zeros(shape, dtype)


CROSS_CHECK_MASKS = list(cross_check_masks())


@pytest.mark.parametrize(("name", "mask"), CROSS_CHECK_MASKS,
                         ids=[name for name, _ in CROSS_CHECK_MASKS])
def test_codec_matches_model(codec, name, mask):
    has_pixels = mask.size > 0
    for key_row_interval in intervals(mask.shape[0]) if has_pixels else [0]:
        model_stream = encode_model_v2(mask, key_row_interval)
        assert codec.encode(mask, version=2, key_row_interval=key_row_interval) == model_stream
        decoded = codec.decode(model_stream)
        assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask)
    # Whatever interval the codec chooses, the model reads its stream.
    chosen = decode_model_v2(codec.encode(mask, version=2))
    assert chosen.dtype == mask.dtype and np.array_equal(chosen, mask)


def test_codec_worked_example(codec):
    mask = worked_mask()
    assert codec.encode(mask, version=2, key_row_interval=2) == worked_stream()
    info = codec.info_buffer(worked_stream())
    assert (info["version"], info["dtype"], info["key_row_interval"]) == (2, "uint16", 2)
    assert info["shape"] == (5, 4)


@pytest.mark.parametrize(("dtype", "version"), [("uint8", 1), ("int8", 1), ("uint16", 2),
                                                ("int32", 2), ("uint64", 2)])
def test_codec_default_version(codec, dtype, version):
    stream = codec.encode(np.arange(12, dtype=dtype).reshape(3, 4))
    assert stream[4] == version


def test_format_document_shows_the_worked_example_streams():
    """docs/format.md prints each worked example's stream after "The stream,
    N bytes"; those bytes are the ones the tests pin."""
    text = (Path(__file__).resolve().parent.parent / "docs" / "format.md").read_text()
    shown = re.findall(r"The stream, (\d+) bytes[^`]*```\n(.*?)```", text, re.S)
    _, v1_hex = WORKED_EXAMPLES["3x4 three values, straddling run length"]
    v3_hex = WORKED_EXAMPLES_V3["5x4 uint16 with key rows 2 and 4, version 3"]["stream"]
    expected = [worked_example_stream(v1_hex), worked_stream(), worked_example_stream(v3_hex)]
    assert [(int(size), bytes.fromhex(block)) for size, block in shown] == [
        (len(stream), stream) for stream in expected]
