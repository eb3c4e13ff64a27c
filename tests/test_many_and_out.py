"""Decoding into arrays the caller owns, and many masks on native threads:
the same bytes and pixels as one at a time, in input order, every unfit
`out` refused before a byte is written, errors that name the lowest failing
item wherever it failed, and no item taken after it."""

from __future__ import annotations

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import pyrundle
from conftest import LABEL_DTYPES, instance_map, with_flipped_payload_bit
from test_decode import CORRUPT

RNG = np.random.default_rng(41)
MASKS = [np.kron(RNG.integers(0, 5, (4, 6), dtype=np.uint8), np.ones((9, 11), np.uint8))
         for _ in range(7)]
STREAMS = [pyrundle.encode(mask) for mask in MASKS]
SHAPE = MASKS[0].shape


def sentinel(shape=SHAPE, dtype=np.uint8) -> np.ndarray:
    return np.full(shape, 99, dtype=dtype)


def test_decode_and_read_into_out(tmp_path):
    out = sentinel()
    assert pyrundle.decode(STREAMS[0], out=out) is out
    assert np.array_equal(out, MASKS[0])
    path = tmp_path / "m.rndl"
    path.write_bytes(STREAMS[1])
    assert pyrundle.read(path, out=out) is out
    assert np.array_equal(out, MASKS[1])
    view = np.zeros((2, *SHAPE), np.uint8)[1]  # a C-contiguous view of a larger array
    pyrundle.decode(STREAMS[2], out=view)
    assert np.array_equal(view, MASKS[2])


class LabelArray(np.ndarray):
    pass


# Arrays that fit, however they came about: built from the ones below.
FIT_OUTS = {
    "ndarray subclass": lambda path: sentinel().view(LabelArray),
    "memory-mapped file": lambda path: np.memmap(path, np.uint8, "w+", shape=SHAPE),
    "uint8 with metadata": lambda path: np.zeros(SHAPE, np.dtype(np.uint8, metadata={"a": 1})),
}


@pytest.mark.parametrize("case", list(FIT_OUTS))
def test_every_uint8_array_of_the_shape_fits(tmp_path, case):
    out = FIT_OUTS[case](tmp_path / "out.bin")
    assert pyrundle.decode(STREAMS[0], out=out) is out
    assert np.array_equal(out, MASKS[0])


@pytest.mark.parametrize("rows", [None, slice(None)])
def test_out_sharing_memory_with_the_stream_is_refused(rows):
    # The decoder would overwrite runs it has still to read.
    size, length = SHAPE[0] * SHAPE[1], len(STREAMS[0])
    memory = np.zeros(2 * size + length, np.uint8)
    stream = memory[size:size + length]
    stream[:] = np.frombuffer(STREAMS[0], np.uint8)
    before = memory.copy()
    for start in (1, size, size + length - 1):  # over the stream's first byte, all, last byte
        with pytest.raises(ValueError, match="out must not share memory with the stream"):
            pyrundle.decode(stream, out=memory[start:start + size].reshape(SHAPE), rows=rows)
    assert np.array_equal(memory, before)
    for start in (0, size + length):  # right before and right after the stream
        out = memory[start:start + size].reshape(SHAPE)
        assert np.array_equal(pyrundle.decode(stream, out=out, rows=rows), MASKS[0])


# (case, out, exception, message)
UNFIT_OUTS = [
    ("list", [[0] * SHAPE[1]] * SHAPE[0], TypeError, "out must be a NumPy array, got list"),
    ("int8", sentinel(dtype=np.int8), TypeError, "out must be a uint8 array, got dtype int8"),
    ("uint16", sentinel(dtype=np.uint16), TypeError, "got dtype uint16"),
    ("bool", sentinel(dtype=bool), TypeError, "got dtype bool"),
    ("transposed shape", sentinel(SHAPE[::-1]), ValueError,
     r"out must have the shape \(36, 66\), got \(66, 36\)"),
    ("flat", sentinel((SHAPE[0] * SHAPE[1],)), ValueError, r"got \(2376,\)"),
    ("three dimensions", sentinel((1, *SHAPE)), ValueError, r"got \(1, 36, 66\)"),
    ("Fortran order", np.asfortranarray(sentinel()), ValueError, "out must be C-contiguous"),
    ("strided", sentinel((SHAPE[0], 2 * SHAPE[1]))[:, ::2], ValueError, "C-contiguous"),
    ("read-only", np.lib.stride_tricks.as_strided(sentinel(), writeable=False), ValueError,
     "out must be writable"),
]


@pytest.mark.parametrize(("case", "out", "error", "message"), UNFIT_OUTS,
                         ids=[c[0] for c in UNFIT_OUTS])
def test_unfit_out_is_refused_untouched(tmp_path, case, out, error, message):
    before = np.array(out, copy=True)
    path = tmp_path / "m.rndl"
    path.write_bytes(STREAMS[0])
    for call in (lambda: pyrundle.decode(STREAMS[0], out=out),
                 lambda: pyrundle.read(path, out=out)):
        with pytest.raises(error, match=message):
            call()
    assert np.array_equal(np.asarray(out), before)


def test_corrupt_stream_leaves_out_untouched():
    corrupt = pyrundle.encode(MASKS[0])[:20] + bytes(8)
    out = sentinel()
    with pytest.raises(ValueError, match="a version-1 rundle stream cut short"):
        pyrundle.decode(corrupt, out=out)
    assert (out == 99).all()


@pytest.mark.parametrize("threads", [None, 1, 2, 3, 16, np.int64(2)])
def test_many_match_one_at_a_time(threads):
    assert pyrundle.encode_many(MASKS, threads=threads) == STREAMS
    for mask, decoded in zip(MASKS, pyrundle.decode_many(STREAMS, threads=threads)):
        assert np.array_equal(decoded, mask)
    stack = np.empty((len(MASKS), *SHAPE), np.uint8)
    assert pyrundle.decode_many(iter(STREAMS), threads=threads, out=stack) is stack
    assert np.array_equal(stack, np.stack(MASKS))


def test_many_of_real_masks_match_one_at_a_time(real_masks):
    masks = list(real_masks.values())
    streams = pyrundle.encode_many(masks, threads=2)
    assert streams == [pyrundle.encode(mask) for mask in masks]
    assert all(np.array_equal(a, b) for a, b in zip(pyrundle.decode_many(streams), masks))


def test_many_take_any_layout_and_empty_lists():
    odd = [np.asfortranarray(MASKS[0]), MASKS[1][::2, ::3], MASKS[2].astype(bool),
           np.zeros((0, 5), np.uint8)]
    assert pyrundle.encode_many(odd) == [pyrundle.encode(mask) for mask in odd]
    assert pyrundle.encode_many([]) == [] and pyrundle.decode_many([]) == []
    empty = np.empty((0, 3, 4), np.uint8)
    assert pyrundle.decode_many([], out=empty) is empty
    for shape in [(0,), (0, 3, 4, 5)]:
        with pytest.raises(ValueError, match=r"out must have the shape \(0, height, width\)"):
            pyrundle.decode_many([], out=np.empty(shape, np.uint8))


def test_errors_name_the_first_failing_item():
    masks = [MASKS[0], MASKS[1], np.zeros((2, 2, 2), np.uint8), np.zeros((2, 2), np.int32)]
    with pytest.raises(ValueError, match=r"^item 2: a mask must have two dimensions, got shape \(2, 2, 2\)"):
        pyrundle.encode_many(masks, threads=2)
    with pytest.raises(ValueError, match=r"^item 3: Mask must hold integer labels .* got "
                                         "dtype float32"):
        pyrundle.encode_many([MASKS[0]] * 3 + [np.zeros((2, 2), np.float32)], threads=2)
    with pytest.raises(TypeError, match=r"^item 1: "):
        pyrundle.encode_many([MASKS[0], "not a mask"])
    broken = STREAMS[:3] + [STREAMS[3][:20] + bytes(8)] + STREAMS[4:]
    with pytest.raises(ValueError, match=r"^item 3: Corrupt stream: "):
        pyrundle.decode_many(broken, threads=3)


def test_stacked_out_checks_every_header_before_writing():
    other = pyrundle.encode(np.zeros((5, 5), np.uint8))
    stack = np.full((3, *SHAPE), 99, np.uint8)
    with pytest.raises(ValueError, match=r"^item 2: a mask of shape \(5, 5\) cannot share out"):
        pyrundle.decode_many([STREAMS[0], STREAMS[1], other], out=stack)
    with pytest.raises(ValueError, match=r"out must have the shape \(2, 36, 66\)"):
        pyrundle.decode_many(STREAMS[:2], out=stack)
    with pytest.raises(ValueError, match=r"^item 1: Data is not a valid rundle file"):
        pyrundle.decode_many([STREAMS[0], b"junk"], out=stack)
    assert (stack == 99).all()


@pytest.mark.parametrize(("threads", "exception"), [(0, ValueError), (-1, ValueError),
                                                    (1.5, TypeError), (True, TypeError),
                                                    ("2", TypeError)])
def test_thread_counts_refused(threads, exception):
    for call in (pyrundle.encode_many, pyrundle.decode_many):
        with pytest.raises(exception, match="threads must be a positive integer or None"):
            call([], threads=threads)


def test_mask_changed_while_encoding_gives_a_stream_never_a_crash():
    mask = np.zeros((512, 512), np.uint8)
    stop = threading.Event()

    def scribble():
        value = 0
        while not stop.is_set():
            value = (value + 1) % 7
            mask[value::7] = value

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for stream in pyrundle.encode_many([mask] * 40, threads=2):
            decoded = pyrundle.decode(stream)
            assert decoded.shape == mask.shape and set(np.unique(decoded)) <= set(range(7))
    finally:
        stop.set()
        writer.join()


def unreadable_files(folder):
    """Files that read refuses, by kind."""
    (folder / "empty.rndl").touch()
    (folder / "corrupt.rndl").write_bytes(STREAMS[0][:20] + bytes(8))
    (folder / "folder.rndl").mkdir()
    os.mkfifo(folder / "pipe.rndl")
    return ["missing.rndl", "empty.rndl", "corrupt.rndl", "folder.rndl", "pipe.rndl"]


def test_read_into_out_refuses_files_as_read_does(tmp_path):
    for name in unreadable_files(tmp_path):
        path = tmp_path / name
        writer = os.open(path, os.O_RDWR) if name == "pipe.rndl" else None
        try:
            with pytest.raises(ValueError) as plain:
                pyrundle.read(path)
            out = sentinel()
            with pytest.raises(ValueError) as into:
                pyrundle.read(path, out=out)
        finally:
            if writer is not None:
                os.close(writer)
        assert str(into.value) == str(plain.value), name
        assert (out == 99).all()


@pytest.mark.parametrize("dtype", LABEL_DTYPES, ids=str)
def test_every_dtype_through_many_and_out(dtype):
    masks = [instance_map(dtype, seed=seed) for seed in range(3)]
    streams = pyrundle.encode_many(masks, threads=2)
    assert streams == [pyrundle.encode(mask) for mask in masks]
    version = 1 if dtype.itemsize == 1 else 2
    assert {pyrundle.info_buffer(stream)["version"] for stream in streams} == {version}
    decoded_dtype = np.dtype(np.uint8) if version == 1 else dtype
    for mask, decoded in zip(masks, pyrundle.decode_many(streams, threads=2)):
        assert decoded.dtype == decoded_dtype and np.array_equal(decoded.view(dtype), mask)
    stack = np.zeros((3, *masks[0].shape), decoded_dtype)
    assert pyrundle.decode_many(streams, out=stack) is stack
    assert np.array_equal(stack.view(dtype), np.stack(masks))
    out = np.zeros(masks[0].shape, decoded_dtype)
    assert pyrundle.decode(streams[1], out=out, threads=2) is out
    assert np.array_equal(out.view(dtype), masks[1])
    # The keywords reach every mask: byte for byte what encode makes with them.
    for version in (2, 3):
        keyed = pyrundle.encode_many(masks, version=version, key_row_interval=5, threads=2)
        assert keyed == [pyrundle.encode(mask, version=version, key_row_interval=5)
                         for mask in masks]
        assert all(pyrundle.info_buffer(stream)["key_row_interval"] == 5 for stream in keyed)
        assert all(np.array_equal(decoded, mask)
                   for decoded, mask in zip(pyrundle.decode_many(keyed), masks))


def test_stacked_out_checks_every_header_dtype_before_writing():
    unsigned = pyrundle.encode(instance_map(np.uint16))
    signed = pyrundle.encode(instance_map(np.int16))
    stack = np.full((2, 37, 53), 99, np.uint16)
    with pytest.raises(ValueError, match=r"^item 1: a mask of dtype int16 cannot share out with "
                                         r"item 0 of dtype uint16"):
        pyrundle.decode_many([unsigned, signed], out=stack)
    for wrong in (np.uint8, np.int16, np.uint32):
        with pytest.raises(TypeError, match=f"out must be a uint16 array, got dtype "
                                            f"{np.dtype(wrong)}"):
            pyrundle.decode_many([unsigned, unsigned], out=np.zeros((2, 37, 53), wrong))
    assert (stack == 99).all()
    assert pyrundle.decode_many([], out=np.empty((0, 2, 2), np.int64)).dtype == np.int64


# (case, out of the wrong dtype for an int32 stream, rows)
WRONG_DTYPE_OUTS = [
    ("decode uint8", np.uint8, None), ("decode uint32", np.uint32, None),
    ("decode int64", np.int64, None), ("big-endian int32", ">i4", None),
    ("rows int16", np.int16, slice(2, 4)),
]


@pytest.mark.parametrize(("case", "dtype", "rows"), WRONG_DTYPE_OUTS,
                         ids=[c[0] for c in WRONG_DTYPE_OUTS])
def test_out_of_another_dtype_is_refused_untouched(tmp_path, case, dtype, rows):
    mask = instance_map(np.int32)
    path = tmp_path / "m.rndl"
    pyrundle.write(path, mask)
    out = np.full(mask[rows or slice(None)].shape, 9, dtype)
    message = f"out must be a int32 array, got dtype {np.dtype(dtype)}"
    with pytest.raises(TypeError, match=message):
        pyrundle.decode(path.read_bytes(), out=out, rows=rows)
    if rows is None:
        with pytest.raises(TypeError, match=message):
            pyrundle.read(path, out=out)
    assert (out == 9).all()


# Every reader of a whole stream checks a version-2 stream's checksum
# before it hands out a pixel.
CHECKSUM_READERS = {
    "decode": lambda stream, path: pyrundle.decode(stream),
    "decode on 2 threads": lambda stream, path: pyrundle.decode(stream, threads=2),
    "decode into out": lambda stream, path: pyrundle.decode(stream,
                                                           out=np.zeros((37, 53), np.uint16)),
    "decode rows": lambda stream, path: pyrundle.decode(stream, rows=slice(0, 2)),
    "read": lambda stream, path: pyrundle.read(path),
    "decode_many": lambda stream, path: pyrundle.decode_many([stream] * 3, threads=2),
    "decode_many into out": lambda stream, path: pyrundle.decode_many(
        [stream], out=np.zeros((1, 37, 53), np.uint16)),
    "labels": lambda stream, path: pyrundle.labels(stream),
    "areas": lambda stream, path: pyrundle.areas(stream),
    "summaries": lambda stream, path: pyrundle.summaries(stream),
}


@pytest.mark.parametrize("reader", list(CHECKSUM_READERS))
def test_a_flipped_payload_bit_is_refused_by_its_checksum(tmp_path, reader):
    stream = pyrundle.encode(instance_map(np.uint16))
    damaged = with_flipped_payload_bit(stream)
    assert pyrundle.info_buffer(damaged) == pyrundle.info_buffer(stream)  # the header is whole
    path = tmp_path / "m.rndl"
    path.write_bytes(damaged)
    with pytest.raises(ValueError, match=r"Corrupt stream: the checksum 0x[0-9a-f]{8} stored "
                                         r"in the stream does not match 0x[0-9a-f]{8}"):
        CHECKSUM_READERS[reader](damaged, path)


# (case, mask, keywords, message)
ENCODE_REFUSALS = [
    ("float mask", np.zeros((3, 3), np.float32), {}, "Mask must hold integer labels"),
    ("float mask, version 2", np.zeros((3, 3)), {"version": 2}, "got dtype float64"),
    ("version 1 with uint16", np.zeros((3, 3), np.uint16), {"version": 1},
     "version-1 streams hold one-byte labels only; a uint16 mask needs version 2"),
    ("version 4", np.zeros((3, 3), np.uint8), {"version": 4}, "version must be 1, 2 or 3"),
    ("key rows in version 1", np.zeros((3, 3), np.uint8), {"version": 1, "key_row_interval": 2},
     "version-1 streams have no key rows"),
    ("key row interval -1", np.zeros((3, 3), np.uint16), {"key_row_interval": -1},
     "key_row_interval must be 0 to 65535, got -1"),
    ("key row interval 65536", np.zeros((3, 3), np.uint16), {"key_row_interval": 65536},
     "key_row_interval must be 0 to 65535, got 65536"),
]


@pytest.mark.parametrize(("case", "mask", "keywords", "message"), ENCODE_REFUSALS,
                         ids=[c[0] for c in ENCODE_REFUSALS])
def test_encode_refusals(tmp_path, case, mask, keywords, message):
    with pytest.raises(ValueError, match=message):
        pyrundle.encode(mask, **keywords)
    with pytest.raises(ValueError, match=f"^item 0: .*{message}"):
        pyrundle.encode_many([mask, mask], threads=2, **keywords)
    with pytest.raises(ValueError, match=message):
        pyrundle.write(tmp_path / "m.rndl", mask, **keywords)
    assert not (tmp_path / "m.rndl").exists()


def mixed_masks() -> list[np.ndarray]:
    """Masks of every label type, of many shapes, in layouts and byte
    orders that each take another path to the encoder."""
    masks = [instance_map(dtype, shape=(5 + 7 * index % 31, 3 + 5 * index % 23), seed=index)
             for index, dtype in enumerate(LABEL_DTYPES * 3)]
    masks += [np.asfortranarray(masks[0]), masks[1][::2, ::-1], masks[2].astype(">u4"),
              np.zeros((0, 4), np.int16), masks[8].astype(bool),
              np.array([[0, 2, 255], [1, 0, 7]], np.uint8).view(bool)]  # bytes other than 0, 1
    return masks


@pytest.mark.parametrize("keywords", [{}, {"version": 2}, {"version": 3, "key_row_interval": 3}],
                         ids=["default", "version 2", "version 3 key rows"])
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_a_mixed_batch_comes_back_in_input_order(threads, keywords):
    masks = mixed_masks()
    streams = pyrundle.encode_many(masks, threads=threads, **keywords)
    assert streams == [pyrundle.encode(mask, **keywords) for mask in masks]
    assert pyrundle.encode_many(iter(masks), threads=threads, **keywords) == streams
    for stream, decoded in zip(streams, pyrundle.decode_many(iter(streams), threads=threads)):
        alone = pyrundle.decode(stream)
        assert decoded.dtype == alone.dtype and np.array_equal(decoded, alone)


# Items that fail, by where they fail: "decoding" or "encoding" on a native
# thread, "checks" in the native checks of the calling thread, "conversion"
# in the package's own checks before the native call sees the item.
# (item, exception type, message after "item N: ")
BAD_ITEMS = {
    "encode_many": {
        "encoding": (np.zeros((2, 2, 2), np.uint8), ValueError,
                     r"a mask must have two dimensions, got shape \(2, 2, 2\)"),
        "checks": (np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (2**31, 1), (0, 0)),
                   ValueError, "Mask dimensions must be below 2147483648"),
        "conversion": (np.zeros((2, 2), np.float32), pyrundle.MaskTypeError,
                       "Mask must hold integer labels"),
    },
    "decode_many": {
        "decoding": (next(data for case, data, _ in CORRUPT if case == "row 0 run past the row"),
                     ValueError, "Corrupt stream: a run in row 0 ends past the mask width 2"),
        "checks": (b"junk", ValueError, "Data is not a valid rundle file"),
        "conversion": ("abc", TypeError, "stream must be a bytes-like object, got str"),
    },
}
GOOD_ITEMS = {"encode_many": MASKS, "decode_many": STREAMS}
# (call, the bad items by index, the index named)
FAILURES = [
    ("encode_many", {17: "encoding"}, 17),
    ("encode_many", {17: "checks"}, 17),
    ("encode_many", {17: "conversion"}, 17),
    ("encode_many", {5: "encoding", 30: "conversion"}, 5),
    ("encode_many", {5: "conversion", 30: "encoding"}, 5),
    ("encode_many", {30: "encoding", 12: "encoding", 20: "checks"}, 12),
    ("encode_many", {0: "encoding", 39: "encoding"}, 0),
    ("decode_many", {17: "decoding"}, 17),
    ("decode_many", {17: "checks"}, 17),
    ("decode_many", {17: "conversion"}, 17),
    ("decode_many", {9: "decoding", 20: "checks"}, 9),
    ("decode_many", {9: "checks", 20: "decoding"}, 9),
    ("decode_many", {30: "decoding", 12: "decoding", 31: "conversion"}, 12),
]


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize(("call", "bad", "named"), FAILURES,
                         ids=[f"{call} {bad}" for call, bad, _ in FAILURES])
def test_the_lowest_failing_item_is_named_on_any_thread(call, bad, named, threads):
    good = GOOD_ITEMS[call]
    items = [bad_item[0] if (kind := bad.get(index)) and
             (bad_item := BAD_ITEMS[call][kind]) else good[index % len(good)]
             for index in range(40)]
    _, error, message = BAD_ITEMS[call][bad[named]]
    with pytest.raises(error, match=f"^item {named}: {message}") as raised:
        getattr(pyrundle, call)(items, threads=threads)
    assert type(raised.value) is error


def counting(items, taken):
    """The items, counting in `taken` how many were asked for."""
    for item in items:
        taken.append(item)
        yield item


# (call, the item that fails where the calling thread takes it)
FAILING_WHEN_TAKEN = [("encode_many", "conversion"), ("decode_many", "checks"),
                      ("decode_many", "conversion")]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(("call", "kind"), FAILING_WHEN_TAKEN)
def test_no_item_after_a_failing_one_is_taken(call, kind, threads):
    items = list(GOOD_ITEMS[call])
    items[3] = BAD_ITEMS[call][kind][0]
    taken: list = []
    with pytest.raises((ValueError, TypeError), match="^item 3: "):
        getattr(pyrundle, call)(counting(items, taken), threads=threads)
    assert len(taken) == 4


class LoaderBroke(Exception):
    pass


def breaking(items, after):
    """The first `after` items, then the error of a broken loader."""
    yield from items[:after]
    raise LoaderBroke("the loader broke")


# Calls over an iterable whose own error passes on as it is, unnamed.
BREAKING_CALLS = {
    "encode_many": lambda threads: pyrundle.encode_many(breaking(MASKS, 4), threads=threads),
    "encode_many version 3": lambda threads: pyrundle.encode_many(
        breaking(MASKS, 4), threads=threads, version=3),
    "decode_many": lambda threads: pyrundle.decode_many(breaking(STREAMS, 4), threads=threads),
    "decode_many max_pixels": lambda threads: pyrundle.decode_many(
        breaking(STREAMS, 4), threads=threads, max_pixels=10**6),
    "decode_many out": lambda threads: pyrundle.decode_many(
        breaking(STREAMS, 4), threads=threads, out=sentinel((len(MASKS), *SHAPE))),
    "failing item first": lambda threads: pyrundle.decode_many(
        breaking([STREAMS[0], BAD_ITEMS["decode_many"]["decoding"][0], *STREAMS], 5),
        threads=threads),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call", list(BREAKING_CALLS))
def test_an_iterable_that_raises_midway_raises_its_own_error(call, threads):
    with pytest.raises(LoaderBroke, match="^the loader broke$") as raised:
        BREAKING_CALLS[call](threads)
    assert not getattr(raised.value, "__notes__", None)


def test_a_failing_stream_leaves_the_stack_partly_written_and_names_itself():
    bad = BAD_ITEMS["decode_many"]["decoding"][0]
    streams = [pyrundle.encode(np.full((1, 2), value, np.uint8)) for value in range(6)]
    streams[4] = bad
    stack = np.full((6, 1, 2), 99, np.uint8)
    for threads in (1, 2, 4):
        with pytest.raises(ValueError, match="^item 4: Corrupt stream: a run in row 0"):
            pyrundle.decode_many(streams, out=stack, threads=threads)
        assert [int(value) for value in stack[:4, 0, 0]] == [0, 1, 2, 3]  # taken before item 4
        if threads == 1:  # item 5 is not started (on more threads it may start beside item 4)
            assert (stack[5] == 99).all()


def test_an_iterable_failing_while_a_worker_decodes_waits_for_the_worker():
    """The new arrays a worker writes into belong to the call: an error of
    the iterable, raised while a worker still decodes an earlier stream,
    passes on only once the worker is done (in a child process, whose crash
    the test would otherwise share)."""
    code = """if True:
        import time, numpy as np, pyrundle
        # 32 MiB of labels: NumPy's memory for the new array is mapped on its
        # own, and unmapped as soon as the array is freed.
        mask = np.random.default_rng(1).integers(0, 200, (4096, 4096)).astype(np.uint16)
        stream = pyrundle.encode(mask, key_row_interval=0)
        def streams():
            yield stream
            time.sleep(0.005)  # a worker is decoding item 0
            raise RuntimeError("the loader broke")
        for _ in range(3):
            try:
                pyrundle.decode_many(streams(), threads=2)
            except RuntimeError as error:
                assert str(error) == "the loader broke"
            time.sleep(0.1)
        print("passed on")
    """
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert (result.returncode, result.stdout) == (0, "passed on\n"), result.stderr


def released_buffer() -> memoryview:
    view = memoryview(bytearray(16))
    view.release()
    return view


# A generator's item whose copy fails is that item's failure, named.
@pytest.mark.parametrize(("call", "good"), [
    (pyrundle.encode_many, MASKS[0]),
    (pyrundle.decode_many, STREAMS[0]),
    (lambda items: pyrundle.decode_many(items, max_pixels=10**6), STREAMS[0]),
], ids=["encode_many", "decode_many", "decode_many max_pixels"])
def test_an_item_that_cannot_be_copied_is_named(call, good):
    with pytest.raises(ValueError, match="^item 1: operation forbidden on released memoryview"):
        call(iter([good, released_buffer(), good]))


def test_a_bool_mask_changed_while_encoding_gives_a_bool_stream():
    """Any nonzero byte of a bool mask is True, also when another thread
    writes it while the mask is encoded: the stream always holds 0 and 1."""
    raw = np.zeros((256, 1024), np.uint8)
    raw[::3] = 1
    mask = raw.view(bool)
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            raw[-8:] = 2
            raw[-8:] = 0

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for version in (2, 3):
            for stream in pyrundle.encode_many([mask] * 60, version=version, threads=2):
                decoded = pyrundle.decode(stream)
                assert decoded.dtype == np.bool_ and (decoded[:-8] == mask[:-8]).all()
    finally:
        stop.set()
        writer.join()
