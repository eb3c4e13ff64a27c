"""Encoding: streams byte for byte, masks of every layout users hand in,
refusals, masks without pixels, and `write` and its file errors; labels of
every width scanned alike, and the key rows the encoder chooses."""

from __future__ import annotations

import errno
import os
import platform
import subprocess
import sys

import numpy as np
import pytest

import _pyrundle
import _rundle_testing as core
import pyrundle
from conftest import (LABEL_DTYPES, UNDER_SANITIZER, WORKED_EXAMPLES, instance_map,
                      run_unprivileged, worked_example_stream)
from stream_model import decode_model_v2, encode_model, encode_model_v2


@pytest.mark.parametrize("name", list(WORKED_EXAMPLES))
def test_worked_examples_byte_for_byte(name):
    rows, stream_hex = WORKED_EXAMPLES[name]
    mask = np.array(rows, dtype=np.uint8)
    assert _pyrundle.encode(mask) == worked_example_stream(stream_hex)
    assert encode_model(mask) == worked_example_stream(stream_hex)


def test_all_256_values():
    mask = np.arange(256, dtype=np.uint8).reshape(16, 16)
    stream = _pyrundle.encode(mask)
    assert stream[20:276] == bytes(range(256))
    assert _pyrundle.info_buffer(stream)["symbol_bit_width"] == 8
    assert stream == encode_model(mask)


def random_masks():
    rng = np.random.default_rng(2024)
    masks = []
    for _ in range(60):
        height, width = rng.integers(1, 40, size=2)
        values = rng.choice(256, size=rng.integers(1, 6), replace=False).astype(np.uint8)
        mask = rng.choice(values, size=(height, width))
        # Repeat some rows and columns so that unchanged runs and skips occur.
        mask = np.repeat(mask, rng.integers(1, 4), axis=int(rng.integers(0, 2)))
        masks.append(mask.astype(np.uint8))
    masks.append(rng.integers(0, 256, (50, 70), dtype=np.uint8))
    masks.append(np.zeros((1, 3000), dtype=np.uint8))
    return masks


def test_random_masks_match_the_model():
    for mask in random_masks():
        stream = _pyrundle.encode(mask)
        assert stream == encode_model(mask), mask
        assert (len(stream) - 20) % 8 == 0


def test_real_masks_match_the_model(real_masks):
    for name, mask in list(real_masks.items())[::6]:
        assert _pyrundle.encode(mask) == encode_model(mask), name


def test_info_reports_the_chosen_widths():
    mask = np.array([[1, 1, 4, 4], [1, 1, 4, 4], [1, 4, 4, 4]], dtype=np.uint8)
    assert _pyrundle.info_buffer(_pyrundle.encode(mask)) == {
        "symbol_bit_width": 1, "count_bit_width": 3, "unique_symbols_count": 2,
        "line_count_bit_width": 2, "shape": (3, 4)}


def test_core_encoder_refuses_other_shapes():
    for shape in ([4], [1, 2, 2], []):
        with pytest.raises(ValueError, match="^Mask must be 2D$"):
            core.encode_mask(bytes(4), shape)
    with pytest.raises(ValueError, match="must not be negative"):
        core.encode_mask(bytes(4), [-1, 4])


BASE = np.random.default_rng(5).integers(0, 3, (7, 9), dtype=np.uint8)


def layouts():
    backing = bytearray(BASE.tobytes())
    return [
        ("C order", BASE, BASE),
        ("Fortran order", np.asfortranarray(BASE), BASE),
        ("transposed", BASE.T, BASE.T),
        ("stepped slice", BASE[::2, 1::3], BASE[::2, 1::3]),
        ("negative strides", BASE[::-1, ::-1], BASE[::-1, ::-1]),
        ("int8", BASE.astype(np.int8) - 1, (BASE.astype(np.int8) - 1).view(np.uint8)),
        ("bool", BASE > 0, (BASE > 0).view(np.uint8)),
        ("2-D memoryview of a bytearray", memoryview(backing).cast("B", BASE.shape), BASE),
        ("read-only array", np.frombuffer(BASE.tobytes(), np.uint8).reshape(BASE.shape), BASE),
        ("single column view", BASE[:, 4:5], BASE[:, 4:5]),
    ]


@pytest.mark.parametrize(("case", "mask", "shown"), layouts(), ids=[c for c, _, _ in layouts()])
def test_masks_are_encoded_as_they_show(case, mask, shown):
    stream = _pyrundle.encode(mask)
    assert stream == encode_model(np.ascontiguousarray(shown))
    assert (_pyrundle.decode(stream) == np.ascontiguousarray(shown)).all()


# (case, mask, exception, message pattern)
REFUSED = [
    ("0-D", np.uint8(3), ValueError, "^Mask must be 2D$"),
    ("1-D", np.zeros(5, np.uint8), ValueError, "^Mask must be 2D$"),
    ("3-D", np.zeros((2, 2, 2), np.uint8), ValueError, "^Mask must be 2D$"),
    ("bytes", b"abcd", ValueError, "^Mask must be 2D$"),
    ("int16", np.zeros((2, 2), np.int16), ValueError,
     r"^Mask must hold one-byte elements \(uint8, int8 or bool\), got elements of 2 bytes"),
    ("int32 labels", np.zeros((2, 2), np.int32), ValueError, "got elements of 4 bytes"),
    ("float64", np.zeros((2, 2)), ValueError, "got elements of 8 bytes"),
    ("object", np.zeros((2, 2), object), ValueError, r"got elements of 8 bytes \(format 'O'\)"),
    ("int", 3, TypeError, "incompatible function arguments"),
    ("str", "mask", TypeError, "incompatible function arguments"),
    ("None", None, TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize(("case", "mask", "exception", "pattern"), REFUSED,
                         ids=[r[0] for r in REFUSED])
def test_refused_masks_leave_files_alone(tmp_path, case, mask, exception, pattern):
    with pytest.raises(exception, match=pattern):
        _pyrundle.encode(mask)
    existing = tmp_path / "existing.rndl"
    existing.write_bytes(b"old content")
    with pytest.raises(exception, match=pattern):
        _pyrundle.write(str(existing), mask)
    assert existing.read_bytes() == b"old content"
    with pytest.raises(exception, match=pattern):
        _pyrundle.write(str(tmp_path / "new.rndl"), mask)
    assert not (tmp_path / "new.rndl").exists()


@pytest.mark.parametrize("shape", [(2**31, 1), (1, 2**31), (2**32 + 3, 5), (2**40, 3)])
def test_extents_of_2_31_or_more_are_refused_before_reading(shape):
    # A zero-stride view: huge extents over a single byte of memory.
    view = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=shape, strides=(0, 0))
    with pytest.raises(ValueError, match=rf"^Mask dimensions must be below 2147483648, got "
                                         rf"{shape[0]} x {shape[1]}$"):
        _pyrundle.encode(view)


def test_largest_extent_is_accepted():
    view = np.lib.stride_tricks.as_strided(np.full(1, 6, np.uint8), shape=(1, 2**31 - 1),
                                           strides=(0, 0))
    assert _pyrundle.info_buffer(_pyrundle.encode(view))["shape"] == (1, 2**31 - 1)


@pytest.mark.parametrize("shape", [(0, 0), (0, 7), (5, 0)])
def test_masks_without_pixels_are_header_only(shape):
    stream = _pyrundle.encode(np.zeros(shape, np.uint8))
    assert len(stream) == 20
    assert _pyrundle.info_buffer(stream) == {"symbol_bit_width": 0, "count_bit_width": 0,
                                             "unique_symbols_count": 0,
                                             "line_count_bit_width": 0, "shape": shape}
    decoded = _pyrundle.decode(stream)
    assert decoded.shape == shape and decoded.dtype == np.uint8


def test_encoded_bytes_do_not_follow_the_mask():
    mask = np.zeros((4, 4), np.uint8)
    stream = _pyrundle.encode(mask)
    mask[1, 1] = 9
    assert stream == _pyrundle.encode(np.zeros((4, 4), np.uint8))


def test_write_stores_exactly_what_encode_returns(tmp_path):
    for mask in random_masks()[:10]:
        path = tmp_path / "m.rndl"
        path.write_bytes(b"x" * 100_000)  # a longer file is truncated
        assert _pyrundle.write(str(path), mask) is None
        assert path.read_bytes() == _pyrundle.encode(mask)
        assert _pyrundle.info(str(path)) == _pyrundle.info_buffer(_pyrundle.encode(mask))


MASK = np.eye(4, dtype=np.uint8)


def test_write_to_a_missing_folder_creates_nothing(tmp_path):
    target = tmp_path / "no" / "such" / "m.rndl"
    with pytest.raises(FileNotFoundError) as error:
        _pyrundle.write(str(target), MASK)
    assert error.value.errno == errno.ENOENT and error.value.filename == str(target)
    assert not (tmp_path / "no").exists()


def test_write_to_a_directory_name(tmp_path):
    with pytest.raises(IsADirectoryError) as error:
        _pyrundle.write(str(tmp_path), MASK)
    assert error.value.filename == str(tmp_path)
    assert "Is a directory" in str(error.value)


def test_write_into_a_read_only_folder(shared_folder):
    folder = shared_folder / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    target = folder / "m.rndl"
    result = run_unprivileged(
        "import _pyrundle\n"
        "try:\n"
        f"    _pyrundle.write({str(target)!r}, memoryview(bytes(4)).cast('B', (2, 2)))\n"
        "except PermissionError as error:\n"
        "    print(type(error).__name__, error.filename)\n")
    assert result.stdout.split() == ["PermissionError", str(target)], result.stderr
    assert not target.exists()


def test_write_that_runs_out_of_space_is_reported():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError) as error:
        _pyrundle.write("/dev/full", MASK)
    assert error.value.errno == errno.ENOSPC and error.value.filename == "/dev/full"


def test_write_refuses_a_name_with_a_null_byte(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        _pyrundle.write(str(tmp_path / "a\0b"), MASK)
    assert list(tmp_path.iterdir()) == []


def test_write_accepts_bytes_names(tmp_path):
    path = tmp_path / "m.rndl"
    _pyrundle.write(os.fsencode(path), MASK)
    assert path.read_bytes() == _pyrundle.encode(MASK)


def banded_mask(height: int, width: int, seed: int) -> np.ndarray:
    """Rows of runs from 1 to 100 pixels long, each row either a copy of the
    one above, the one above with a few stretches changed, or new."""
    rng = np.random.default_rng(seed)
    values = rng.choice(256, size=6, replace=False).astype(np.uint8)

    def new_row():
        lengths = rng.integers(1, 101, size=width)
        return np.repeat(rng.choice(values, size=width), lengths)[:width]

    rows = [new_row()]
    for _ in range(height - 1):
        row = rows[-1].copy()
        kind = rng.integers(0, 3)
        if kind == 1:
            for _ in range(rng.integers(1, 4)):
                start = rng.integers(0, width)
                row[start:start + rng.integers(1, 70)] = rng.choice(values)
        elif kind == 2:
            row = new_row()
        rows.append(row)
    return np.array(rows, dtype=np.uint8)


# Rows are scanned 64 pixels to a word, and short runs are decoded with
# 32-byte stores: widths on both sides of those sizes.
SCAN_WIDTHS = [1, 2, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200, 1000]


@pytest.mark.parametrize("width", SCAN_WIDTHS)
def test_widths_around_the_scan_word_match_the_model(width):
    # Masks of up to 4096 pixels are scanned from a padded copy; larger ones
    # in place, where the last rows' words reach past the raster's end.
    for seed, height in [(0, 30), (1, 30), (2, 30), (3, 4100 // width + 2)]:
        mask = banded_mask(height, width, seed)
        stream = _pyrundle.encode(mask)
        assert stream == encode_model(mask)
        assert np.array_equal(_pyrundle.decode(stream), mask)
        assert core.decode_at_page_end(stream) == mask.tobytes()


KERNEL_CHECK = """
import sys, numpy as np, pyrundle, _rundle_testing
masks = np.load(sys.argv[1])
print(_rundle_testing.byte_compare_kernel_name())
for name in sorted(masks.files):
    sys.stdout.write(pyrundle.encode(masks[name]).hex() + "\\n")
"""


def test_both_scan_kernels_write_the_same_streams(tmp_path):
    """The row scans have an AVX2 and an SSE2 form, chosen when the module
    loads, for pixels of every width; RUNDLE_DISABLE_AVX2 keeps a process on
    SSE2."""
    masks = {f"banded_{width}": banded_mask(40, width, width) for width in SCAN_WIDTHS}
    # Wider labels whose bytes differ one at a time (a kernel that compared
    # a pixel's bytes partly, or in the wrong order, would merge them).
    for dtype, factor in [("uint16", 257), ("int32", 0x01010101), ("uint64", 0x0101010101010101)]:
        for width in (63, 64, 65, 130):
            banded = banded_mask(40, width, width).astype(dtype)
            masks[f"{dtype}_{width}"] = banded * np.array(factor, dtype) + banded
    archive = tmp_path / "masks.npz"
    np.savez(archive, **masks)
    outputs = {}
    for disable in ("", "1"):
        environment = dict(os.environ, RUNDLE_DISABLE_AVX2=disable)
        result = subprocess.run([sys.executable, "-c", KERNEL_CHECK, str(archive)], env=environment,
                                capture_output=True, text=True, check=True, timeout=300)
        kernel, *streams = result.stdout.split()
        outputs[kernel] = streams
    # x86-64 always has SSE2; other CPUs have the portable kernel alone.
    x86 = platform.machine().lower() in ("x86_64", "amd64")
    assert ("sse2" if x86 else "portable") in outputs
    expected = [(encode_model(masks[name]) if masks[name].itemsize == 1
                 else encode_model_v2(masks[name], 0)).hex() for name in sorted(masks)]
    for kernel, streams in outputs.items():
        assert streams == expected, kernel


# Labels wider than a byte.

WIDE_DTYPES = [np.dtype(name) for name in ("uint16", "int16", "uint32", "int32", "uint64",
                                           "int64")]


def labels_differing_in_one_byte(dtype: np.dtype, count: int) -> np.ndarray:
    """Labels that differ from each other in a single byte each, at every
    byte position: a scan that compared only some of a label's bytes would
    merge them."""
    byte_positions = np.arange(count) % dtype.itemsize
    values = (np.arange(count) // dtype.itemsize + 1) % 256
    unsigned = np.dtype(f"u{dtype.itemsize}")
    labels = values.astype(unsigned) << (8 * byte_positions).astype(unsigned)
    return labels.view(dtype)


def shifted_stripes(dtype: np.dtype, height: int, width: int) -> np.ndarray:
    """Stripes of those labels, each row shifted against the row above, with
    some rows repeated: runs end at every column across the rows, and both
    changed and unchanged runs occur."""
    palette = labels_differing_in_one_byte(dtype, 11)
    columns = np.arange(width)
    rows = [palette[(columns // 5 + row // 2) % palette.size] for row in range(height)]
    return np.array(rows, dtype=dtype)


# Widths around the scan's 64-pixel words and the decoder's 32-byte stores;
# heights that keep the mask below and above the size scanned from a copy.
WIDTHS = [1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200]


@pytest.mark.parametrize("dtype", WIDE_DTYPES, ids=str)
@pytest.mark.parametrize("width", WIDTHS)
def test_scan_at_every_width_matches_the_model(dtype, width):
    for height in (3, 4100 // width + 9):
        mask = shifted_stripes(dtype, height, width)
        for key_row_interval in (0, 3):
            stream = pyrundle.encode(mask, version=2, key_row_interval=key_row_interval)
            assert stream == encode_model_v2(mask, key_row_interval)
            decoded = pyrundle.decode(stream)
            assert decoded.dtype == dtype and np.array_equal(decoded, mask)


@pytest.mark.parametrize("dtype", WIDE_DTYPES, ids=str)
def test_labels_at_the_ends_of_their_type(dtype):
    info = np.iinfo(dtype)
    mask = np.array([[info.min, info.max, 0], [info.max, info.max, info.min]], dtype)
    stream = pyrundle.encode(mask)
    assert np.array_equal(pyrundle.decode(stream), mask)
    assert pyrundle.labels(stream) == sorted({int(info.min), int(info.max), 0})


def many_distinct_labels() -> np.ndarray:
    """60,000 labels, a third of the rows equal to the row above."""
    rng = np.random.default_rng(3)
    mask = rng.permutation(np.arange(90_000, dtype=np.uint32) * 7919).reshape(300, 300)
    mask[100:200] = mask[99]
    return mask


def test_many_distinct_labels():
    """Tens of thousands of labels: the table of labels seen grows many
    times while the mask is scanned."""
    mask = many_distinct_labels()
    stream = pyrundle.encode(mask)
    assert pyrundle.info_buffer(stream)["unique_symbols_count"] == 90_000 - 100 * 300
    assert np.array_equal(pyrundle.decode(stream), mask)


# The model is plain Python, which the sanitizer's allocator slows about
# fifteen times; it runs no native code that the test above does not.
@pytest.mark.skipif(UNDER_SANITIZER, reason="plain Python, slowed by the sanitizer's allocator")
def test_many_distinct_labels_agree_with_the_model():
    mask = many_distinct_labels()
    stream = pyrundle.encode(mask)
    assert np.array_equal(decode_model_v2(stream), mask)
    assert stream == encode_model_v2(mask, pyrundle.info_buffer(stream)["key_row_interval"])


def test_one_byte_masks_in_version_2():
    mask = np.array([[-1, 2], [2, -128]], np.int8)
    assert pyrundle.decode(pyrundle.encode(mask, version=2)).dtype == np.int8
    assert np.array_equal(pyrundle.decode(pyrundle.encode(mask, version=2)), mask)
    # bool masks are one-byte labels 0 and 1, decoded as uint8 in either version.
    flags = np.array([[True, False]])
    assert pyrundle.decode(pyrundle.encode(flags, version=2)).tolist() == [[1, 0]]


@pytest.mark.parametrize(("mask", "keywords", "message"), [
    (np.zeros((2, 2), np.uint16), {"version": 1}, "version-1 streams hold one-byte labels"),
    (np.zeros((2, 2), np.uint8), {"key_row_interval": 4}, "version-1 streams have no key rows"),
    (np.zeros((2, 2), np.uint16), {"key_row_interval": 65536}, "0 to 65535"),
    (np.zeros((2, 2), np.uint16), {"key_row_interval": -1}, "0 to 65535"),
    (np.zeros((2, 2), np.uint16), {"version": 4}, "version must be 1, 2 or 3"),
    (np.zeros((2, 2), np.float32), {}, "integer labels"),
    (np.zeros((2, 2), np.uint16), {"version": 2, "key_row_interval": 1.5}, "integer"),
    (np.zeros((2, 2, 2), np.uint16), {}, r"^a mask must have two dimensions, got shape \(2, 2, 2\)$"),
    (np.zeros(5, np.uint8), {}, r"^a mask must have two dimensions, got shape \(5,\)$"),
    (np.zeros((), np.int32), {}, r"^a mask must have two dimensions, got shape \(\)$"),
])
def test_encode_refuses_what_a_stream_cannot_hold(mask, keywords, message):
    with pytest.raises((ValueError, TypeError), match=message):
        pyrundle.encode(mask, **keywords)


def test_byte_order_and_layout_do_not_change_the_stream():
    mask = shifted_stripes(np.dtype(np.uint16), 40, 70)
    stream = pyrundle.encode(mask)
    assert pyrundle.encode(mask.astype(">u2")) == stream
    assert pyrundle.encode(np.asfortranarray(mask)) == stream
    assert pyrundle.encode(mask.T.copy().T) == stream


def test_wide_labels_in_any_buffer():
    mask = shifted_stripes(np.dtype(np.uint16), 9, 20)
    assert pyrundle.encode(memoryview(mask)) == pyrundle.encode(mask)


# The key rows the encoder chooses.

def test_key_rows_cost_little_and_reach_every_row():
    """A key row's record replaces a later-row record; the stream of a mask
    whose rows all differ from the rows above grows by the index only."""
    rng = np.random.default_rng(8)
    noisy = rng.integers(0, 5, (64, 64), dtype=np.uint16)
    without = pyrundle.encode(noisy, key_row_interval=0)
    with_key_rows = pyrundle.encode(noisy, key_row_interval=8)
    assert len(with_key_rows) - len(without) <= 7 * 8 + 8


@pytest.mark.parametrize(("shape", "dtype", "interval"), [
    ((16, 16), np.uint16, 0),                    # small masks get none
    ((2048, 2048), np.uint8, 64),                # 4 MiB: about 32 stretches
    ((1024, 2048), np.uint16, 32),
    ((63, 70000), np.uint8, 0),                  # too few rows to share
    ((3_000_000, 2), np.uint8, 65535),           # the interval is a 16-bit field
])
def test_encoder_chooses_key_rows_from_the_size(shape, dtype, interval):
    mask = np.zeros(shape, dtype)
    stream = pyrundle.encode(mask, version=2)
    assert pyrundle.info_buffer(stream)["key_row_interval"] == interval
    assert np.array_equal(pyrundle.decode(stream, threads=2), mask)


@pytest.mark.parametrize(("shape", "runs_per_row", "stretches"), [
    ((16, 16), 1, 0),            # small masks get none
    ((63, 70000), 1, 0),         # too few rows to share
    ((2048, 2048), 1, 8),        # few runs: eight stretches, for threads to share evenly
    ((2048, 2048), 1024, 8),     # 2 million runs: one stretch per 2^18 of them
    ((4096, 2048), 1024, 16),    # 4 million runs: 16 stretches
    ((4096, 4096), 2048, 32),    # at most 32 stretches
])
def test_version_3_chooses_key_rows_from_its_runs(shape, runs_per_row, stretches):
    # Version 3's stretches restart the coder's models: a stretch per 2^18
    # runs of rows that differ from the row above, 8 to 32 of them.
    rows, columns = np.indices(shape)
    mask = ((columns * runs_per_row // shape[1] + rows) % 2).astype(np.uint8)
    stream = pyrundle.encode(mask, version=3)
    interval = pyrundle.info_buffer(stream)["key_row_interval"]
    assert interval == (0 if stretches == 0 else -(-shape[0] // stretches))
    assert np.array_equal(pyrundle.decode(stream, threads=2), mask)


def layouts(mask: np.ndarray) -> dict[str, np.ndarray]:
    """The same labels in other memory layouts and the other byte order."""
    swapped = mask.astype(mask.dtype.newbyteorder("S"))
    return {"Fortran order": np.asfortranarray(mask), "every other column": np.repeat(
        mask, 2, axis=1)[:, ::2], "rows reversed": mask[::-1].copy()[::-1],
            "other byte order": swapped, "other byte order, Fortran": np.asfortranarray(swapped),
            "other byte order, every other row": np.repeat(swapped, 2, axis=0)[::2]}


@pytest.mark.parametrize("dtype", LABEL_DTYPES, ids=str)
@pytest.mark.parametrize("version", [None, 2, 3])
def test_any_layout_and_byte_order_make_the_stream_of_the_c_ordered_mask(dtype, version):
    mask = instance_map(dtype)[:23, :31]
    stream = pyrundle.encode(mask, version=version)
    for name, other in layouts(mask).items():
        assert pyrundle.encode(other, version=version) == stream, name
    assert pyrundle.info_buffer(stream)["dtype"] == (
        "uint8" if version is None and dtype.itemsize == 1 else str(dtype))


@pytest.mark.parametrize("name", ["uint8", "uint16", "uint32", "uint64", "int8", "int16",
                                  "int32", "int64", "bool"])
def test_the_native_label_type_codes_are_those_streams_carry(name):
    from pyrundle import _native

    stream = pyrundle.encode(np.zeros((3, 2), name), version=2)
    assert stream[20] == _native.LABEL_TYPES[name]  # the version-2 header's label type byte
    # A mask without pixels: the longest header and the checksum.
    assert len(pyrundle.encode(np.zeros((0, 0), name), version=2)) == _native.HEADER_SIZE_MAX + 4


def test_version_1_never_gets_key_rows():
    """Leaving the interval to the encoder means none in version 1, even for
    a mask large enough to get key rows in version 2."""
    mask = np.zeros((2048, 2048), np.uint8)
    mask[::3, ::5] = 7
    assert pyrundle.encode(mask, version=1, key_row_interval=None) == _pyrundle.encode(mask)
    assert pyrundle.info_buffer(pyrundle.encode(mask, version=2))["key_row_interval"] == 64
