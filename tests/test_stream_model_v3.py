"""The version-3 stream model: its range coder, number models and context
updates; round trips of every label type, mask shape and key row interval;
the worked example byte for byte; the reader's refusals; real masks; and
the codec against the model byte for byte."""

from __future__ import annotations

import re
import struct

import numpy as np
import pytest

import pyrundle
import real_masks
from conftest import WORKED_EXAMPLES_V3, worked_example_stream
from stream_model import (LABEL_TYPES, key_row_count, label_limits, label_type_of, resealed,
                          with_checksum)
from stream_model_v3 import (Context, NumberModel, RangeDecoder, RangeEncoder, Row,
                             StretchDecoder, StretchEncoder, decode_model_v3, encode_model_v3,
                             framed_v3, runs_of, unzigzag, zigzag)

DTYPES = [np.dtype(dtype) for dtype in LABEL_TYPES.values()]
WORKED = WORKED_EXAMPLES_V3["5x4 uint16 with key rows 2 and 4, version 3"]


def worked_mask() -> np.ndarray:
    return np.array(WORKED["rows"], WORKED["dtype"])


def worked_stream() -> bytes:
    return worked_example_stream(WORKED["stream"])


def index_entries(stream: bytes) -> list[int]:
    height, width = struct.unpack_from("<II", stream, 12)
    key_row_interval = struct.unpack_from("<H", stream, 22)[0]
    n = key_row_count(height, width, key_row_interval)
    return list(struct.unpack_from(f"<{n}Q", stream, len(stream) - 4 - 8 * n))


# The range coder, the probabilities and the numbers.

def test_context_adapts_by_a_quarter_an_eighth_then_a_sixteenth():
    context = Context("test")
    seen = []
    for bit in (0, 0, 1, 1):
        context.update(bit)
        seen.append((context.p, context.t))
    # 2048 + 2048/4; 2560 + 1536/8; 2752 - 2752/16; 2580 - 2580/16.
    assert seen == [(2560, 1), (2752, 2), (2580, 2), (2419, 2)]


@pytest.mark.parametrize(("bit", "limit"), [(0, 4081), (1, 15)])
def test_context_stays_inside_1_to_4095(bit, limit):
    context = Context("test")
    for _ in range(200):
        context.update(bit)
    assert context.p == limit


def coded_bits(seed: int, count: int, zero_share: float) -> list[tuple[int | None, int]]:
    """(context number or None for a direct bit, bit) decisions."""
    rng = np.random.default_rng(seed)
    decisions = []
    for _ in range(count):
        direct = rng.random() < 0.2
        decisions.append((None if direct else int(rng.integers(0, 4)),
                          int(rng.random() >= zero_share)))
    return decisions


@pytest.mark.parametrize(("seed", "count", "zero_share"), [
    (1, 0, 0.5), (2, 1, 0.5), (3, 40, 0.5), (4, 3000, 0.5), (5, 3000, 0.97), (6, 3000, 0.03),
    (7, 20000, 0.999), (8, 20000, 0.001)])
def test_range_coder_round_trips(seed, count, zero_share):
    decisions = coded_bits(seed, count, zero_share)
    encoder, contexts = RangeEncoder(), [Context(str(k)) for k in range(4)]
    for context, bit in decisions:
        if context is None:
            encoder.encode_direct(bit)
        else:
            encoder.encode(contexts[context], bit)
    shifts = encoder.shifts
    stretch = encoder.finish()
    assert len(stretch) == shifts + 4
    decoder, contexts = RangeDecoder(stretch), [Context(str(k)) for k in range(4)]
    decoded = [(context, decoder.decode_direct() if context is None
                else decoder.decode(contexts[context])) for context, _ in decisions]
    assert decoded == decisions
    assert decoder.position == len(stretch)


def test_range_coder_carries_through_pending_bytes():
    """Long skewed sequences make low pass 2^32 while 0xFF bytes wait: the
    carry must turn the cached byte up and the waiting 0xFF bytes to 0."""
    carried = 0
    for seed in range(40):
        decisions = coded_bits(100 + seed, 4000, 0.02 if seed % 2 else 0.98)
        encoder, contexts = RangeEncoder(), [Context(str(k)) for k in range(4)]
        for context, bit in decisions:
            if context is None:
                encoder.encode_direct(bit)
            else:
                encoder.encode(contexts[context], bit)
        stretch = encoder.finish()
        carried += encoder.carried
        decoder, contexts = RangeDecoder(stretch), [Context(str(k)) for k in range(4)]
        assert [decoder.decode_direct() if context is None else decoder.decode(contexts[context])
                for context, _ in decisions] == [bit for _, bit in decisions]
    assert carried > 40


@pytest.mark.parametrize("bits", [32, 33, 64])
def test_numbers_round_trip(bits):
    values = [0, 1, 2, 3, 4, 5, 7, 8, 1000, 2 ** (bits - 1) - 1, 2 ** (bits - 1), 2 ** bits - 2,
              2 ** bits - 1]
    encoder = StretchEncoder()
    model = NumberModel("N", bits)
    for value in values:
        encoder.number(model, value, "value")
    decoder = StretchDecoder(encoder.coder.finish())
    model = NumberModel("N", bits)
    assert [decoder.number(model) for _ in values] == values


@pytest.mark.parametrize(("value", "decisions"), [
    (0, [("N u[0]", 0)]),
    (1, [("N u[0]", 1), ("N u[1]", 0)]),
    (6, [("N u[0]", 1), ("N u[1]", 1), ("N u[2]", 1), ("N u[3]", 0), ("N v[3]", 1),
         ("direct", 0)]),
    (2 ** 32 - 1, [(f"N u[{k}]", 1) for k in range(32)] + [("N v[32]", 1)]
     + [("direct", 1)] * 30),
])
def test_number_decisions(value, decisions):
    trace = []
    encoder = StretchEncoder(trace)
    encoder.number(NumberModel("N", 32), value, "value")
    assert [(name, bit) for _, _, name, bit in trace[1:]] == decisions


@pytest.mark.parametrize(("difference", "value"), [(0, 0), (-1, 1), (1, 2), (-2, 3), (2, 4),
                                                   (-(2 ** 32 - 1), 2 ** 33 - 3),
                                                   (2 ** 32 - 1, 2 ** 33 - 2)])
def test_zigzag(difference, value):
    assert zigzag(difference) == value
    assert unzigzag(value) == difference


# Round trips.

def palette(dtype: np.dtype, rng: np.random.Generator, count: int) -> np.ndarray:
    """`count` distinct labels (at most as many as the dtype has) including
    the dtype's extremes (and -1 for signed types), so the table's unsigned
    order and wide gaps matter."""
    low, high = label_limits(dtype)
    values = {low, high, 0} | ({-1} if low < 0 else set())
    count = min(count, high - low + 1)
    integers = np.uint8 if dtype == np.bool_ else np.dtype(dtype).type
    while len(values) < count:
        values.add(int(rng.integers(low, high, dtype=integers, endpoint=True)))
    return np.array(sorted(values)[:count] if count < len(values) else sorted(values), dtype)


def moving_edges(rng: np.random.Generator, dtype: np.dtype, height: int, width: int,
                 labels: int) -> np.ndarray:
    """Rows whose boundaries move by -4 to 4 from the row above's, with
    boundaries appearing and vanishing, and some rows repeated: every mode
    of the boundary walk occurs."""
    values = palette(dtype, rng, labels)
    boundaries = sorted(set(rng.integers(1, width, 5).tolist()))
    row_labels = rng.integers(0, len(values), len(boundaries) + 1)
    rows = []
    for _ in range(height):
        if rows and rng.random() < 0.2:
            rows.append(rows[-1])
            continue
        moved = [b + int(rng.integers(-4, 5)) for b in boundaries if rng.random() < 0.9]
        if rng.random() < 0.5:
            moved.append(int(rng.integers(1, width)))
        boundaries = sorted({b for b in moved if 0 < b < width})
        if len(row_labels) != len(boundaries) + 1 or rng.random() < 0.3:
            row_labels = rng.integers(0, len(values), len(boundaries) + 1)
        starts = [0] + boundaries
        ends = boundaries + [width]
        row = np.concatenate([np.full(end - start, values[label], dtype)
                              for label, start, end in zip(row_labels, starts, ends)])
        rows.append(row)
    return np.array(rows, dtype)


def round_trip_masks():
    rng = np.random.default_rng(33)
    for dtype in DTYPES:
        low, high = label_limits(dtype)
        yield f"{dtype} 1x1 max", np.array([[high]], dtype)
        yield f"{dtype} one label", np.full((4, 7), low, dtype)
        yield f"{dtype} few labels", rng.choice(palette(dtype, rng, 3), (6, 9))
        yield f"{dtype} moving edges", moving_edges(rng, dtype, 14, 23, 4)
    yield "uint8 many labels", rng.integers(0, 256, (9, 13), dtype=np.uint8)
    yield "uint32 many labels", rng.integers(0, 2 ** 32, (7, 11), dtype=np.uint32)
    yield "int64 many labels", rng.integers(-2 ** 63, 2 ** 63 - 1, (5, 12), dtype=np.int64)
    yield "uint16 all rows equal", np.tile(rng.integers(0, 5, 17, dtype=np.uint16), (8, 1))
    yield "uint8 single row", rng.integers(0, 3, (1, 40), dtype=np.uint8)
    yield "uint8 single column", rng.integers(0, 3, (40, 1), dtype=np.uint8)
    yield "uint8 checkerboard", (np.indices((9, 10)).sum(axis=0) % 2).astype(np.uint8)
    yield "uint8 diagonal", (np.add.outer(np.arange(12), np.arange(12)) >= 12).astype(np.uint8)
    blocks = rng.integers(0, 6, (3, 4), dtype=np.uint16)
    yield "uint16 blocks", np.kron(blocks, np.ones((4, 5), np.uint16)).astype(np.uint16)
    yield "uint8 moving edges, wide", moving_edges(rng, np.dtype(np.uint8), 30, 60, 6)
    mask = moving_edges(rng, np.dtype(np.int32), 12, 20, 3)
    mask[3:6] = mask[2]
    yield "int32 repeated rows after a change", mask


ROUND_TRIP_MASKS = list(round_trip_masks())


def intervals(height: int) -> list[int]:
    return sorted({0, 1, 2, 3, height - 1, height, height + 5} - {-1})


@pytest.mark.parametrize(("name", "mask"), ROUND_TRIP_MASKS,
                         ids=[name for name, _ in ROUND_TRIP_MASKS])
def test_model_round_trips(name, mask):
    height, width = mask.shape
    for key_row_interval in intervals(height):
        stream = encode_model_v3(mask, key_row_interval)
        assert len(stream) % 8 == 4
        assert stream[4:8] == bytes([3, 0, 0, 0])
        assert struct.unpack_from("<IIIBBH", stream, 8) == (
            len(np.unique(mask)), height, width, label_type_of(mask.dtype), 0, key_row_interval)
        entries = index_entries(stream)
        assert len(entries) == key_row_count(height, width, key_row_interval)
        assert all(entry % 8 == 0 for entry in entries)
        assert entries == sorted(entries)
        decoded = decode_model_v3(stream)
        assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask), key_row_interval


def walk_modes(trace: list) -> set:
    """The boundary walk's modes in a trace: "pass", "new", "end" and
    ("match", d) for each shift d."""
    modes = set()
    for _, what, _, _ in trace:
        if found := re.fullmatch(r"match of above (\d+) by (\d+)", what):
            modes.add(("match", int(found[2]) - int(found[1])))
        elif what.startswith("pass of above"):
            modes.add("pass")
        elif what.startswith("new boundary") and ":" not in what:
            modes.add("new")
    return modes


def test_moving_edges_take_every_mode_of_the_walk():
    rng = np.random.default_rng(5)
    mask = moving_edges(rng, np.dtype(np.uint16), 60, 40, 5)
    trace = []
    stream = encode_model_v3(mask, 0, trace)
    assert walk_modes(trace) == {"pass", "new"} | {("match", d) for d in range(-3, 4)}
    assert any(what == "equal to the row above" and bit == 1 for _, what, _, bit in trace)
    assert np.array_equal(decode_model_v3(stream), mask)


def test_key_rows_restart_the_models():
    """Each stretch starts afresh: a mask whose two halves are equal codes
    its second stretch as the first without the symbol table."""
    rng = np.random.default_rng(8)
    half = moving_edges(rng, np.dtype(np.uint8), 6, 30, 3)
    stream = encode_model_v3(np.concatenate([half, half]), 6)
    (entry,) = index_entries(stream)
    second = stream[24 + entry // 8:len(stream) - 4 - 8]  # with the fill
    table = sorted(set(half.ravel().tolist()))
    fresh, above, equal = StretchEncoder(), None, False
    for row in half.tolist():
        boundaries, labels = runs_of([table.index(value) for value in row])
        current = Row(boundaries, [7] * len(boundaries), labels)
        if above is None:
            fresh.plain_row(current, len(row))
            above = current
        else:
            coded = fresh.later_row(current, above, equal, len(row))
            equal, above = coded is above, coded
    expected = fresh.coder.finish()
    assert second[:len(expected)] == expected
    assert second[len(expected):] == bytes(len(second) - len(expected))
    assert len(second) - len(expected) < 8


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_masks_without_pixels_are_28_bytes(dtype, shape):
    mask = np.zeros(shape, dtype)
    stream = encode_model_v3(mask, 3)
    assert len(stream) == 28
    assert stream[4:12] == bytes([3, 0, 0, 0, 0, 0, 0, 0])
    assert stream[20:24] == bytes([label_type_of(dtype), 0, 0, 0])
    decoded = decode_model_v3(stream)
    assert decoded.shape == shape and decoded.dtype == dtype


# The worked example (docs/format.md, section 8).

def test_worked_example_bytes():
    mask = worked_mask()
    stream = worked_stream()
    assert encode_model_v3(mask, WORKED["key_row_interval"]) == stream
    assert index_entries(stream) == [8 * 14, 8 * 21]
    decoded = decode_model_v3(stream)
    assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask)


# Refusals.

def stretch_stream(code, symbols: int, height: int, width: int, label_type: int = 1) -> bytes:
    """A one-stretch stream whose decisions `code(encoder)` makes by hand."""
    encoder = StretchEncoder()
    code(encoder)
    return framed_v3([encoder.coder.finish()], symbols, height, width, label_type, 0)


def boundary_past_the_width(encoder: StretchEncoder) -> None:
    encoder.table([0, 1])
    encoder.plain_row(Row([5], [7], [0, 1]), 3)


def match_before_column_1(encoder: StretchEncoder) -> None:
    """Row 0 has a boundary at 1; row 1 matches it moved by -1, to column 0."""
    models = encoder.models
    encoder.table([0, 1])
    encoder.plain_row(Row([1], [7], [0, 1]), 4)
    encoder.bit(models.equal[0], 0, "")
    encoder.bit(models.match[0][7], 1, "")
    for context, bit in ((models.zero[7], 1), (models.negative[7], 1),
                         (models.beyond_one[7][1], 0)):
        encoder.bit(context, bit, "")


def symbol_index_beyond_table(encoder: StretchEncoder) -> None:
    encoder.table([5])
    encoder.plain_row(Row([], [], [1]), 2)


def negative_symbol_index(encoder: StretchEncoder) -> None:
    encoder.table([5])
    encoder.plain_row(Row([], [], [-1]), 2)


def stream_with_stretches(height: int) -> bytes:
    """A uint8 stream of `height` x 50 noise, every 2 rows a key row: each
    stretch well over 12 bytes."""
    mask = np.random.default_rng(4).integers(0, 30, (height, 50), dtype=np.uint8)
    return encode_model_v3(mask, 2)


def with_entry(stream: bytes, j: int, entry: int) -> bytes:
    n = len(index_entries(stream))
    return resealed(stream, len(stream) - 4 - 8 * n + 8 * j, struct.pack("<Q", entry))


def without_last_payload_word(stream: bytes) -> bytes:
    n = len(index_entries(stream))
    index_start = len(stream) - 4 - 8 * n
    return with_checksum(stream[:index_start - 8] + stream[index_start:-4])


def with_zero_word_in_payload(stream: bytes) -> bytes:
    n = len(index_entries(stream))
    index_start = len(stream) - 4 - 8 * n
    return with_checksum(stream[:index_start] + bytes(8) + stream[index_start:-4])


def worked_stretches_cut(j: int) -> bytes:
    """The worked example with stretch j's last byte missing: the reader
    takes a 0 for it and then finds that it read past the stretch."""
    stream = worked_stream()
    entries = [entry // 8 for entry in index_entries(stream)]
    payload = stream[24:24 + 32]
    bounds = list(zip([0] + entries, entries + [26]))
    stretches = [payload[start:end] for start, end in bounds]
    stretches[j] = stretches[j][:-1]
    return framed_v3(stretches, 4, 5, 4, 2, 2)


def empty_mask_stream(**changes) -> bytes:
    fields = {"symbols": 0, "height": 0, "width": 5, "key_row_interval": 0, "payload": b""}
    fields.update(changes)
    header = (b"rndl" + struct.pack("<BBBBIIIBBH", 3, 0, 0, 0, fields["symbols"],
                                    fields["height"], fields["width"], 2, 0,
                                    fields["key_row_interval"]))
    return with_checksum(header + fields["payload"])


REFUSALS = [
    ("too short for a version-3 header", lambda: worked_stream()[:20],
     "Data is not a valid rundle file. Header is missing."),
    ("unknown version", lambda: resealed(worked_stream(), 4, b"\x04"),
     "This file was created with a different version of rundle."),
    ("label_type 10", lambda: resealed(worked_stream(), 20, b"\x0a"),
     "Corrupt stream: the label type 10 "),
    ("reserved byte 5", lambda: resealed(worked_stream(), 5, b"\x01"),
     "Corrupt stream: the reserved byte 5 holds 1"),
    ("reserved byte 6", lambda: resealed(worked_stream(), 6, b"\x80"),
     "Corrupt stream: the reserved byte 6 holds 128"),
    ("reserved byte 7", lambda: resealed(worked_stream(), 7, b"\x02"),
     "Corrupt stream: the reserved byte 7 holds 2"),
    ("reserved byte 21", lambda: resealed(worked_stream(), 21, b"\x01"),
     "Corrupt stream: the reserved byte 21 holds 1"),
    ("key row interval without pixels", lambda: empty_mask_stream(key_row_interval=1),
     "Corrupt stream: a mask without pixels has the key row interval 1"),
    ("symbols without pixels", lambda: empty_mask_stream(symbols=1),
     "Corrupt stream: a mask without pixels has 1 symbols"),
    ("payload without pixels", lambda: empty_mask_stream(payload=bytes(8)),
     "Corrupt stream: a mask without pixels has a payload of 8 bytes"),
    ("U = 0 with pixels", lambda: resealed(worked_stream(), 8, struct.pack("<I", 0)),
     "Corrupt stream: a 5 x 4 mask has 0 symbols"),
    ("U above height x width", lambda: resealed(worked_stream(), 8, struct.pack("<I", 21)),
     "Corrupt stream: a 5 x 4 mask has 21 symbols"),
    ("more key rows than the index holds", lambda: resealed(worked_stream(), 12, b"\x63"),
     "Corrupt stream: a stream of 76 bytes is too short"),
    ("checksum", lambda: worked_stream()[:-1] + bytes([worked_stream()[-1] ^ 0x01]),
     "Corrupt stream: the checksum 0x"),
    ("index entry not a multiple of 8", lambda: with_entry(worked_stream(), 0, 65),
     "Corrupt stream: the key row index entry 0 is 65, not a multiple of 8."),
    ("index entry at payload byte 0", lambda: with_entry(worked_stream(), 0, 0),
     "Corrupt stream: the stretch 0 runs from payload byte 0 to byte 0"),
    ("index entries descending", lambda: with_entry(worked_stream(), 1, 0),
     "Corrupt stream: the stretch 1 runs from payload byte 14 to byte 0,"),
    ("index entry past the payload", lambda: with_entry(worked_stream(), 1, 8 * 32),
     "Corrupt stream: the stretch 2 runs from payload byte 32 to byte 32,"),
    ("table entry beyond the label type",
     lambda: resealed(encode_model_v3(np.array([[300, 2]], np.uint16)), 20, b"\x01"),
     "Corrupt stream: the symbol table entry 1 is 300, beyond 255"),
    ("boundary past the width", lambda: stretch_stream(boundary_past_the_width, 2, 1, 3),
     "Corrupt stream: a boundary of row 0 at column 5 is not after"),
    ("match moved to column 0", lambda: stretch_stream(match_before_column_1, 2, 2, 4),
     "Corrupt stream: a boundary of row 1 at column 0 is not after"),
    ("symbol index beyond the table", lambda: stretch_stream(symbol_index_beyond_table, 1, 1, 2),
     "Corrupt stream: the symbol index 1 of run 0 in row 0 is outside"),
    ("negative symbol index", lambda: stretch_stream(negative_symbol_index, 1, 1, 2),
     "Corrupt stream: the symbol index -1 of run 0 in row 0 is outside"),
    ("truncated last stretch", lambda: without_last_payload_word(encode_model_v3(
        np.random.default_rng(4).integers(0, 30, (3, 50), dtype=np.uint8))),
     "Corrupt stream: the stretch of rows 0 to 2 holds "),
    ("last stretch 8 bytes too long", lambda: with_zero_word_in_payload(worked_stream()),
     "Corrupt stream: the stretch of rows 4 to 4 holds 19 bytes, but its coded rows take 5."),
    ("first stretch 8 bytes too long",
     lambda: with_entry(stream_with_stretches(5), 0,
                        index_entries(stream_with_stretches(5))[0] + 64),
     "Corrupt stream: the stretch of rows 0 to 1 holds "),
    ("middle stretch without its last byte", lambda: worked_stretches_cut(1),
     "Corrupt stream: the stretch of rows 2 to 3 holds 6 bytes, but its coded rows take 7."),
    ("first stretch without its last byte", lambda: worked_stretches_cut(0),
     "Corrupt stream: the stretch of rows 0 to 1 holds 13 bytes, but its coded rows take 14."),
]


@pytest.mark.parametrize(("name", "make_stream", "message"), REFUSALS,
                         ids=[name for name, _, _ in REFUSALS])
def test_model_refusals(name, make_stream, message):
    with pytest.raises(ValueError) as refusal:
        decode_model_v3(make_stream())
    assert str(refusal.value).startswith(message)


def test_stretch_length_message_names_both_counts():
    stream = stream_with_stretches(5)
    entries = index_entries(stream)
    with pytest.raises(ValueError) as refusal:
        decode_model_v3(with_entry(stream, 0, entries[0] + 64))
    held = entries[0] // 8 + 8
    assert str(refusal.value) == (f"Corrupt stream: the stretch of rows 0 to 1 holds {held} "
                                  f"bytes, but its coded rows take {held - 8}.")


@pytest.mark.parametrize(("name", "mask", "key_row_interval"), [
    ("worked example", worked_mask(), 2),
    ("moving edges", moving_edges(np.random.default_rng(9), np.dtype(np.int16), 10, 16, 4), 4),
    ("noise", np.random.default_rng(10).integers(0, 5, (6, 9), dtype=np.uint8), 0),
])
@pytest.mark.parametrize("pattern", [0x01, 0x80, 0xFF])
def test_damaged_payload_bytes_are_refused_or_decode_to_a_mask(name, mask, key_row_interval,
                                                               pattern):
    """Each payload byte damaged, the checksum recomputed: the model refuses
    the stream or gives a mask of the header's shape and type; it never
    fails otherwise."""
    stream = encode_model_v3(mask, key_row_interval)
    payload_end = len(stream) - 4 - 8 * len(index_entries(stream))
    refused = 0
    for offset in range(24, payload_end):
        damaged = resealed(stream, offset, bytes([stream[offset] ^ pattern]))
        try:
            decoded = decode_model_v3(damaged)
        except ValueError as refusal:
            assert str(refusal).startswith("Corrupt stream: ")
            refused += 1
        else:
            assert decoded.shape == mask.shape and decoded.dtype == mask.dtype
    assert refused > 0


# Real masks: a few small ones, the model being slow.

SMALL_REAL_SIDE = 300


def small_real_masks() -> dict[str, np.ndarray]:
    """The real 8-bit and wide masks of at most 300 x 300 pixels."""
    pytest.importorskip("PIL.Image")
    masks = real_masks.small_real_masks(SMALL_REAL_SIDE)
    if not masks:
        pytest.skip(f"no real masks in {real_masks.REAL_MASKS_DIR} or "
                    f"{real_masks.REAL_MASKS16_DIR}")
    return masks


@pytest.fixture(scope="module")
def real_small_masks() -> dict[str, np.ndarray]:
    return small_real_masks()


def test_real_masks_round_trip(real_small_masks):
    for name, mask in real_small_masks.items():
        for key_row_interval in (0, 37):
            decoded = decode_model_v3(encode_model_v3(mask, key_row_interval))
            assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask), name


# The codec against the model.

def cross_check_masks():
    rng = np.random.default_rng(2718)
    for dtype in DTYPES:
        for height, width in [(1, 1), (1, 17), (17, 1), (5, 7), (23, 31)]:
            yield f"{dtype} few labels {height}x{width}", rng.choice(
                palette(dtype, rng, 4), (height, width))
        yield f"{dtype} many labels", rng.choice(palette(dtype, rng, 40), (12, 15))
        yield f"{dtype} moving edges", moving_edges(rng, dtype, 40, 35, 5)
        yield f"{dtype} constant", np.full((6, 50), label_limits(dtype)[1], dtype)
        for shape in [(0, 0), (0, 4), (3, 0)]:
            yield f"{dtype} empty {shape}", np.zeros(shape, dtype)


CROSS_CHECK_MASKS = list(cross_check_masks())


@pytest.mark.parametrize(("name", "mask"), CROSS_CHECK_MASKS,
                         ids=[name for name, _ in CROSS_CHECK_MASKS])
def test_codec_matches_model(name, mask):
    for key_row_interval in intervals(mask.shape[0]) if mask.size else [0]:
        model_stream = encode_model_v3(mask, key_row_interval)
        assert pyrundle.encode(mask, version=3, key_row_interval=key_row_interval) == model_stream
        decoded = pyrundle.decode(model_stream)
        assert decoded.dtype == mask.dtype and np.array_equal(decoded, mask)
    # Whatever interval the codec chooses, the model reads its stream.
    chosen = decode_model_v3(pyrundle.encode(mask, version=3))
    assert chosen.dtype == mask.dtype and np.array_equal(chosen, mask)


def test_codec_matches_model_on_real_masks(real_small_masks):
    for name, mask in real_small_masks.items():
        for key_row_interval in (0, 37):
            model_stream = encode_model_v3(mask, key_row_interval)
            assert pyrundle.encode(mask, version=3, key_row_interval=key_row_interval) == \
                model_stream, name
            assert np.array_equal(pyrundle.decode(model_stream), mask), name


def test_codec_worked_example():
    assert pyrundle.encode(worked_mask(), version=3, key_row_interval=2) == worked_stream()
    decoded = pyrundle.decode(worked_stream())
    assert decoded.dtype == np.uint16 and np.array_equal(decoded, worked_mask())


@pytest.mark.parametrize("reader", [pyrundle.decode, pyrundle.areas, pyrundle.boxes])
def test_codec_names_a_negative_symbol_index(reader):
    # A new label coded as a step below symbol 0 is named by its signed index,
    # not by that index wrapped to an unsigned 64-bit number.
    with pytest.raises(ValueError, match=r"^Corrupt stream: the symbol index -1 in row 0 is negative\.$"):
        reader(stretch_stream(negative_symbol_index, 1, 1, 2))
