"""The package's arguments: every mistake of type a short TypeError naming
the argument and the value's type, every mistake of range a ValueError, in
every function alike; masks that are not integer labels refused for every
version; iterables that reuse one buffer taken item by item; a stacked
`out` that overlaps any stream refused before a byte is written; limits on
pixels for every function that reads a whole stream; and COCO labels of a
mask equal to those of its stream."""

from __future__ import annotations

import array

import numpy as np
import pytest

import pyrundle

RNG = np.random.default_rng(22)
MASK = np.kron(RNG.integers(0, 9, (30, 20), dtype=np.uint8), np.ones((40, 40), np.uint8))
STREAM = pyrundle.encode(MASK)
WIDE_STREAM = pyrundle.encode(MASK.astype(np.uint16) * 1000)

# Each function and how it takes one keyword argument under test.
DECODERS = {
    "decode": lambda stream, **kw: pyrundle.decode(stream, **kw),
    "decode rows": lambda stream, **kw: pyrundle.decode(stream, rows=slice(2, 9), **kw),
    "decode_many": lambda stream, **kw: pyrundle.decode_many([stream, stream], **kw),
}
ENCODERS = {
    "encode": lambda mask, **kw: pyrundle.encode(mask, **kw),
    "encode_many": lambda mask, **kw: pyrundle.encode_many([mask], **kw),
}


# (value, exception, message pattern) for threads=
THREADS = [
    (1.5, TypeError, r"^threads must be a positive integer or None, got float$"),
    (True, TypeError, r"^threads must be a positive integer or None, got bool$"),
    ("2", TypeError, r"^threads must be a positive integer or None, got str$"),
    (0, ValueError, r"^threads must be a positive integer or None, got 0$"),
    (-3, ValueError, r"^threads must be a positive integer or None, got -3$"),
]


@pytest.mark.parametrize("call", list(DECODERS))
@pytest.mark.parametrize(("value", "exception", "pattern"), THREADS)
def test_threads_mistakes_are_one_error_everywhere(call, value, exception, pattern):
    with pytest.raises(exception, match=pattern) as raised:
        DECODERS[call](STREAM, threads=value)
    assert type(raised.value) is exception


@pytest.mark.parametrize(("value", "exception", "pattern"), THREADS)
def test_threads_mistakes_of_encode_many(value, exception, pattern):
    with pytest.raises(exception, match=pattern) as raised:
        pyrundle.encode_many([MASK], threads=value)
    assert type(raised.value) is exception


@pytest.mark.parametrize("call", list(DECODERS))
@pytest.mark.parametrize("threads", [2**32, 2**40, np.int64(2**33)])
def test_huge_thread_counts_decode(call, threads):
    result = DECODERS[call](WIDE_STREAM, threads=threads)
    first = result[0] if isinstance(result, list) else result
    assert first.dtype == np.uint16


# (keyword, value, exception, message pattern) for encode's keywords
ENCODE_KEYWORDS = [
    ("version", 2.0, TypeError, r"^version must be an integer or None, got float$"),
    ("version", True, TypeError, r"^version must be an integer or None, got bool$"),
    ("version", "2", TypeError, r"^version must be an integer or None, got str$"),
    ("version", 4, ValueError, r"^version must be 1, 2 or 3 \(or None\), got 4$"),
    ("key_row_interval", 1.0, TypeError, r"^key_row_interval must be an integer or None, got float$"),
    ("key_row_interval", False, TypeError, r"^key_row_interval must be an integer or None, got bool$"),
    ("key_row_interval", 70000, ValueError, r"^key_row_interval must be 0 to 65535"),
]


@pytest.mark.parametrize("call", list(ENCODERS))
@pytest.mark.parametrize("dtype", [np.uint8, np.int32])
@pytest.mark.parametrize(("keyword", "value", "exception", "pattern"), ENCODE_KEYWORDS)
def test_encode_keyword_mistakes_are_short_and_typed(call, dtype, keyword, value, exception,
                                                     pattern):
    big = np.zeros((300, 300), dtype)
    with pytest.raises(exception, match=pattern.replace("^", r"^(item 0: )?")) as raised:
        ENCODERS[call](big, **{keyword: value})
    assert len(str(raised.value)) < 200
    assert isinstance(raised.value, exception)


@pytest.mark.parametrize("step", [2, -1, 2**70, -(2**70), np.int64(3)])
@pytest.mark.parametrize("threads", [1, 2])
def test_a_row_step_other_than_1_is_named_as_given(step, threads):
    with pytest.raises(ValueError, match=rf"^rows must be a slice with step 1, got step {step}$"):
        pyrundle.decode(STREAM, rows=slice(0, 5, step), threads=threads)


@pytest.mark.parametrize(("value", "exception", "pattern"), [
    (1.5, TypeError, r"^max_pixels must be an integer or None, got float$"),
    (True, TypeError, r"^max_pixels must be an integer or None, got bool$"),
    (-1, ValueError, r"^max_pixels must be at least 0, got -1$"),
])
@pytest.mark.parametrize("call", ["decode", "decode_many", "labels", "summaries", "areas",
                                  "boxes", "read"])
def test_max_pixels_mistakes(tmp_path, call, value, exception, pattern):
    path = tmp_path / "m.rndl"
    path.write_bytes(STREAM)
    calls = {"decode": lambda: pyrundle.decode(STREAM, max_pixels=value),
             "decode_many": lambda: pyrundle.decode_many([STREAM], max_pixels=value),
             "labels": lambda: pyrundle.labels(STREAM, max_pixels=value),
             "summaries": lambda: pyrundle.summaries(STREAM, max_pixels=value),
             "areas": lambda: pyrundle.areas(STREAM, max_pixels=value),
             "boxes": lambda: pyrundle.boxes(STREAM, max_pixels=value),
             "read": lambda: pyrundle.read(path, max_pixels=value)}
    with pytest.raises(exception, match=pattern):
        calls[call]()


def huge_stream() -> bytes:
    """A 28-byte stream whose header, accepted, asks for 1 x (2**32 - 1)
    pixels."""
    stream = bytearray(pyrundle.encode(np.zeros((1, 7), np.uint8)))
    stream[16:20] = (2**32 - 1).to_bytes(4, "little")  # the width
    return bytes(stream)


@pytest.mark.parametrize("call", [
    lambda s, limit: pyrundle.labels(s, max_pixels=limit),
    lambda s, limit: pyrundle.summaries(s, max_pixels=limit),
    lambda s, limit: pyrundle.areas(s, max_pixels=limit),
    lambda s, limit: pyrundle.boxes(s, max_pixels=limit),
    lambda s, limit: pyrundle.decode_many([STREAM, s], max_pixels=limit),
    lambda s, limit: pyrundle.decode_many([STREAM, s], max_pixels=limit,
                                          out=np.empty((2, 1200, 800), np.uint8)),
    lambda s, limit: pyrundle.decode(s, max_pixels=limit),
    lambda s, limit: pyrundle.decode(s, max_pixels=limit, threads=2),
    # The limit is on the whole mask, whatever band of it is asked for.
    lambda s, limit: pyrundle.decode(s, max_pixels=limit, rows=slice(0, 1)),
    lambda s, limit: pyrundle.decode(s, max_pixels=limit, rows=slice(0, 1), threads=2),
    lambda s, limit: pyrundle.decode(s, max_pixels=limit, out=np.empty((1200, 800), np.uint8)),
], ids=["labels", "summaries", "areas", "boxes", "decode_many", "decode_many out", "decode",
        "decode threads", "decode rows", "decode rows threads", "decode out"])
def test_max_pixels_refuses_a_huge_header_before_allocating(call):
    stream = huge_stream()
    assert pyrundle.info_buffer(stream)["shape"] == (1, 2**32 - 1)
    with pytest.raises(ValueError, match=r"(item 1: the mask|The mask) of 1 x 4294967295 = "
                                         r"4,294,967,295 pixels is larger than max_pixels"):
        call(stream, 10**6)
    assert call(STREAM, MASK.size) is not None  # a mask within the limit passes


def test_max_pixels_within_the_limit_gives_the_same_results():
    assert pyrundle.labels(STREAM, max_pixels=MASK.size) == pyrundle.labels(STREAM)
    assert pyrundle.areas(STREAM, max_pixels=MASK.size) == pyrundle.areas(STREAM)
    assert pyrundle.boxes(STREAM, max_pixels=MASK.size) == pyrundle.boxes(STREAM)
    masks = pyrundle.decode_many([STREAM, WIDE_STREAM], max_pixels=MASK.size)
    assert np.array_equal(masks[0], MASK) and masks[1].dtype == np.uint16


# What is not a stream, given where a stream goes.
NOT_STREAMS = [("abc", "str"), (None, "NoneType"), (12, "int"), ([1, 2], "list")]


@pytest.mark.parametrize(("value", "name"), NOT_STREAMS)
@pytest.mark.parametrize(("call", "argument"), [
    (lambda s: pyrundle.decode(s), "buffer"),
    (lambda s: pyrundle.decode(s, rows=slice(0, 1)), "buffer"),
    (lambda s: pyrundle.decode(s, out=np.empty((1, 1), np.uint8)), "buffer"),
    (lambda s: pyrundle.info_buffer(s), "buffer"),
    (lambda s: pyrundle.labels(s), "data"),
    (lambda s: pyrundle.summaries(s), "data"),
    (lambda s: pyrundle.areas(s), "data"),
    (lambda s: pyrundle.decode_many([STREAM, s]), "item 1: stream"),
    (lambda s: pyrundle.decode_many([STREAM, s], out=np.empty((2, 1200, 800), np.uint8)),
     "item 1: stream"),
], ids=["decode", "decode rows", "decode out", "info_buffer", "labels", "summaries", "areas",
        "decode_many", "decode_many out"])
def test_a_stream_that_is_no_buffer_names_the_argument(call, argument, value, name):
    if argument == "data" and isinstance(value, str):  # the statistics take file names
        with pytest.raises(FileNotFoundError, match=f"Error while reading file {value}"):
            call(value)
        return
    with pytest.raises(TypeError, match=rf"^{argument} must be a bytes-like object, got {name}$"):
        call(value)


# Masks of elements that are not integer labels, of one byte and wider.
NOT_LABELS = [
    ("S1", np.array([[b"a", b"b"]], "S1")),
    ("V1", np.zeros((2, 2), "V1")),
    ("memoryview c", memoryview(bytearray(b"abcd")).cast("c", (2, 2))),
    ("float32", np.zeros((2, 2), np.float32)),
    ("float16", np.zeros((2, 2), np.float16)),
    ("complex", np.zeros((2, 2), np.complex64)),
    ("object", np.zeros((2, 2), object)),
    ("U1", np.array([["a", "b"]])),
    ("array.array f", array.array("f", [1, 2])),
    ("datetime64", np.zeros((2, 2), "datetime64[s]")),  # exports no buffer
    ("bool structure", np.zeros((2, 2), [("b", "?")])),
]


@pytest.mark.parametrize("version", [None, 1, 2])
@pytest.mark.parametrize(("case", "mask"), NOT_LABELS, ids=[c for c, _ in NOT_LABELS])
def test_non_integer_masks_are_refused_for_every_version(case, mask, version):
    with pytest.raises(pyrundle.MaskTypeError, match="Mask must hold integer labels"):
        pyrundle.encode(mask, version=version)
    with pytest.raises(pyrundle.MaskTypeError, match="^item 0: Mask must hold integer labels"):
        pyrundle.encode_many([mask], version=version)


def test_a_float_mask_is_the_same_error_from_encode_and_the_codec():
    pytest.importorskip("numcodecs")  # the zarr extra
    from pyrundle.numcodecs_codec import Rundle

    mask = np.zeros((4, 4), np.float64)
    with pytest.raises(TypeError) as from_encode:
        pyrundle.encode(mask)
    with pytest.raises(TypeError) as from_codec:
        Rundle().encode(mask)
    assert type(from_encode.value) is type(from_codec.value) is pyrundle.MaskTypeError
    assert isinstance(from_encode.value, ValueError)  # as _pyrundle.encode refuses it


@pytest.mark.parametrize("version", [None, 1, 2])
def test_a_nested_list_is_taken_as_numpy_takes_it_for_every_version(version):
    nested = [[1, 2, 2], [0, 0, 7]]
    if version == 1:  # NumPy makes int64 of it, which version 1 cannot hold
        with pytest.raises(ValueError, match="version-1 streams hold one-byte labels only"):
            pyrundle.encode(nested, version=version)
        assert np.array_equal(pyrundle.decode(pyrundle.encode(
            np.array(nested, np.uint8), version=1)), nested)
        return
    decoded = pyrundle.decode(pyrundle.encode(nested, version=version))
    assert decoded.dtype == np.asarray(nested).dtype and decoded.tolist() == nested


@pytest.mark.parametrize(("mask", "name"), [("abc", "str"), (None, "NoneType"),
                                            ([[1, "a"]], "list"), ([[1, 2], [3]], "list")])
def test_what_is_no_array_of_labels_names_its_type(mask, name):
    with pytest.raises(pyrundle.MaskTypeError,
                       match=rf"^mask must be an array of integer labels, got {name}$"):
        pyrundle.encode(mask)


def reusing(values, dtype=np.uint8, stream=False):
    """A generator that hands out one buffer again and again, refilled."""
    buffer = np.zeros((3, 4), dtype)
    for value in values:
        buffer[:] = value
        yield pyrundle.encode(buffer) if stream else buffer


def reusing_bytearray(values):
    buffer = bytearray()
    for value in values:
        buffer[:] = pyrundle.encode(np.full((3, 4), value, np.uint16))
        yield buffer


@pytest.mark.parametrize("dtype", [np.uint8, np.int32])
@pytest.mark.parametrize("threads", [1, 3])
def test_encode_many_takes_each_item_of_a_reusing_generator(dtype, threads):
    streams = pyrundle.encode_many(reusing([1, 2, 3], dtype), threads=threads)
    assert [pyrundle.labels(stream) for stream in streams] == [[1], [2], [3]]
    assert streams == [pyrundle.encode(np.full((3, 4), v, dtype)) for v in (1, 2, 3)]


@pytest.mark.parametrize("out", [False, True])
@pytest.mark.parametrize("threads", [1, 3])
def test_decode_many_takes_each_item_of_a_reusing_generator(out, threads):
    stack = np.empty((3, 3, 4), np.uint16) if out else None
    masks = pyrundle.decode_many(reusing_bytearray([1, 2, 3]), threads=threads, out=stack)
    assert [int(mask[0, 0]) for mask in masks] == [1, 2, 3]
    views = (memoryview(bytearray(pyrundle.encode(np.full((3, 4), v, np.uint8))))
             for v in (4, 5))
    assert [int(mask[0, 0]) for mask in pyrundle.decode_many(views, threads=threads)] == [4, 5]


@pytest.mark.parametrize("slot", [0, 1, 2])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_decode_many_refuses_out_overlapping_any_stream_before_writing(slot, dtype):
    masks = [np.full((4, 8), value, dtype) for value in (1, 2, 3)]
    streams = [pyrundle.encode(mask) for mask in masks]
    stack = np.zeros((3, 4, 8), dtype)
    raw = stack.view(np.uint8).reshape(-1)
    # The stream of item 2 lies inside slot `slot` of the stack.
    size = len(streams[2])
    start = slot * 4 * 8 * stack.itemsize
    raw[start:start + size] = np.frombuffer(streams[2], np.uint8)
    inside = [streams[0], streams[1], raw[start:start + size]]
    before = stack.copy()
    with pytest.raises(ValueError, match=r"^item 2: out must not share memory with any stream"):
        pyrundle.decode_many(inside, out=stack)
    assert np.array_equal(stack, before)
    # The same streams elsewhere decode into it.
    pyrundle.decode_many([streams[0], streams[1], bytes(inside[2])], out=stack)
    assert np.array_equal(stack, np.stack(masks))


@pytest.mark.parametrize(("dtype", "background", "labels"), [
    (np.int8, -1, [0, 2]),
    (np.int8, 0, [-1, 2]),
    (np.int16, -1, [0, 2]),
    (np.uint8, 255, [0, 2]),
    (np.bool_, 0, [1]),
])
def test_coco_labels_of_a_mask_and_of_its_stream_agree(dtype, background, labels):
    mask = np.full((5, 6), background, dtype)
    mask[1:3, 1:4] = 2 if dtype != np.bool_ else True
    mask[4, :2] = 0 if background != 0 else -1 if dtype != np.bool_ else False
    if dtype == np.bool_:
        mask = np.zeros((5, 6), bool)
        mask[1:3, 1:4] = True
    pytest.importorskip("pycocotools")  # the coco extra
    import pyrundle.coco

    from_mask = pyrundle.coco.to_rles(mask, background=background)
    from_stream = pyrundle.coco.to_rles(pyrundle.encode(mask, version=2), background=background)
    assert sorted(from_mask) == sorted(from_stream) == labels
    for label in labels:
        assert from_mask[label] == from_stream[label]
