"""COCO RLEs through pycocotools: per-label RLEs of masks and streams that
pycocotools itself decodes back, areas and boxes that agree with its
``area`` and ``toBbox`` on every label, masks painted back from RLEs, and
overlapping RLEs refused unless an order is named."""

from __future__ import annotations

import json

import numpy as np
import pytest

coco_mask = pytest.importorskip("pycocotools.mask")

import pyrundle  # noqa: E402
import pyrundle.coco  # noqa: E402
from conftest import instance_map  # noqa: E402

# pycocotools' decoder passes copy=False to an __array__ without that
# keyword, which NumPy 2 warns about; the result is unaffected.
pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning")

RNG = np.random.default_rng(7)
INSTANCES = np.zeros((60, 80), np.uint8)
for index, (top, left) in enumerate(RNG.integers(0, 50, (12, 2)), start=1):
    INSTANCES[top:top + 10, left:left + RNG.integers(3, 30)] = index  # later ones on top


def check_against_pycocotools(mask: np.ndarray, background: int | None = 0) -> None:
    stream = pyrundle.encode(mask)
    rles = pyrundle.coco.to_rles(stream, background=background)
    assert rles == pyrundle.coco.to_rles(mask, background=background)
    assert list(rles) == [label for label in pyrundle.labels(stream) if label != background]
    areas, boxes = pyrundle.areas(stream), pyrundle.boxes(stream)
    for label, rle in rles.items():
        binary = (mask == label).astype(np.uint8)
        # pycocotools' own RLE of the label, byte for byte
        assert rle == {"size": list(mask.shape),
                       "counts": coco_mask.encode(np.asfortranarray(binary))["counts"]}, label
        assert np.array_equal(coco_mask.decode(rle), binary), label
        assert int(coco_mask.area(rle)) == areas[label], label
        assert tuple(int(v) for v in coco_mask.toBbox(rle)) == boxes[label], label
    if background is not None:
        back = pyrundle.coco.from_rles(rles, mask.shape, background)
        assert np.array_equal(back, mask)
        assert pyrundle.coco.from_rles(rles, mask.shape, background, as_stream=True) == stream


def test_binary_real_masks(real_masks):
    binary = {name: mask for name, mask in real_masks.items() if len(np.unique(mask)) <= 2}
    assert binary, "the real masks hold no binary mask"
    for name, mask in binary.items():
        check_against_pycocotools(mask, background=int(mask.min()))


def test_every_label_of_the_real_masks(real_masks):
    for name, mask in real_masks.items():
        check_against_pycocotools(mask, background=None)


@pytest.mark.parametrize("background", [0, 3, None])
def test_instance_maps(background):
    check_against_pycocotools(INSTANCES, background)


def test_masks_of_any_one_byte_type_and_layout():
    binary = INSTANCES > 4
    for mask in (binary, np.asfortranarray(binary), binary[::2, ::3]):
        rles = pyrundle.coco.to_rles(mask)
        assert list(rles) == [1]
        assert np.array_equal(coco_mask.decode(rles[1]), mask)
    with pytest.raises(TypeError, match="a mask must hold integer labels"):
        pyrundle.coco.to_rles(INSTANCES.astype(np.float32))
    with pytest.raises(ValueError, match=r"a mask must have two dimensions, got shape \(60, "):
        pyrundle.coco.to_rles(INSTANCES[:, :, None])


def overlapping_rles() -> dict[int, dict]:
    first, second = np.zeros((8, 8), np.uint8), np.zeros((8, 8), np.uint8)
    first[1:5, 1:5] = 1
    second[3:7, 3:7] = 1
    return {4: coco_mask.encode(np.asfortranarray(first)),
            9: coco_mask.encode(np.asfortranarray(second))}


def test_overlapping_rles_need_an_order():
    rles = overlapping_rles()
    with pytest.raises(ValueError, match="the RLEs of labels 4 and 9 overlap at 4 pixels"):
        pyrundle.coco.from_rles(rles, (8, 8))
    nine_on_top = pyrundle.coco.from_rles(rles, (8, 8), order=[4, 9])
    four_on_top = pyrundle.coco.from_rles(rles, (8, 8), order=[9, 4])
    assert nine_on_top[3, 3] == 9 and four_on_top[3, 3] == 4
    assert nine_on_top[1, 1] == four_on_top[1, 1] == 4 and nine_on_top[0, 0] == 0


@pytest.mark.parametrize(("shape", "order", "message"), [
    ((8, 9), None, r"the RLE of label 4 has size \[8, 8\], not \[8, 9\]"),
    ((8, 8), [4], "order must name every label of the RLEs once"),
    ((8, 8), [4, 9, 9], "order must name every label of the RLEs once"),
])
def test_rles_refused(shape, order, message):
    with pytest.raises(ValueError, match=message):
        pyrundle.coco.from_rles(overlapping_rles(), shape, order=order)


# (case, counts of an RLE of 2 x 3 pixels, error, message). pycocotools
# leaves the pixels past short runs as they lie in memory, and reads past
# counts that end inside a length, so none of these may reach it.
BROKEN_COUNTS = [
    ("no runs", b"", ValueError, "cover 0 pixels"),
    ("runs short of the pixels", b"12", ValueError, "cover 3 pixels"),
    ("runs past the pixels", b"16", ValueError, "cover 7 pixels"),
    ("a negative run", b"7O", ValueError, "negative length"),  # 7 + (-1) = 6
    ("ends inside a length", b"1P", ValueError, "end inside a run length"),
    ("not a counts character", "1\u00ff", ValueError, "not a character of compressed counts"),
    ("uncompressed runs short of the pixels", [1, 2], ValueError, "cover 3 pixels"),
    ("an uncompressed negative run", [7, -1], ValueError, "negative length"),
    ("an uncompressed run not an integer", [1, "5"], TypeError, "holding '5'"),
    ("counts neither compressed nor a list", {"1": 5}, TypeError, "counts of type dict"),
    ("a length of 13 characters", b"P" * 12 + b"0", ValueError, "more than 12 characters"),
]


@pytest.mark.parametrize(("case", "counts", "error", "message"), BROKEN_COUNTS,
                         ids=[c[0] for c in BROKEN_COUNTS])
def test_rles_whose_runs_do_not_cover_the_mask_refused(case, counts, error, message):
    assert pyrundle.coco.from_rles({5: {"size": [2, 3], "counts": b"15"}}, (2, 3)).sum() == 25
    with pytest.raises(error, match=f"the .*RLE of label 5 .*{message}"):
        pyrundle.coco.from_rles({5: {"size": [2, 3], "counts": counts}}, (2, 3))


def test_labels_of_a_stream_are_those_of_its_pixels():
    # A valid stream whose symbol table lists 1, 2, 3 and 9; only 3 is drawn.
    stream = bytes.fromhex("726e646c010203050400000001000000d900000009010203" + "ff" * 20)
    assert pyrundle.labels(stream) == [1, 2, 3, 9] and list(pyrundle.areas(stream)) == [3]
    assert list(pyrundle.coco.to_rles(stream, background=None)) == [3]


def test_labels_outside_the_dtype_refused():
    rle = overlapping_rles()[4]
    with pytest.raises(ValueError, match="labels must be integers from 0 to 255, got 256"):
        pyrundle.coco.from_rles({256: rle}, (8, 8), dtype=np.uint8)
    with pytest.raises(ValueError, match="labels must be integers from -128 to 127, got 300"):
        pyrundle.coco.from_rles({4: rle}, (8, 8), background=300, dtype=np.int8)
    with pytest.raises(ValueError, match=r"from 0 to 18446744073709551615, got -1"):
        pyrundle.coco.from_rles({-1: rle}, (8, 8))
    with pytest.raises(TypeError, match="dtype must be an integer label dtype, got float32"):
        pyrundle.coco.from_rles({4: rle}, (8, 8), dtype=np.float32)


@pytest.mark.parametrize(("largest", "dtype"), [(255, np.uint8), (256, np.uint16),
                                                (65535, np.uint16), (65536, np.uint32),
                                                (2**32, np.uint64)])
def test_the_narrowest_unsigned_dtype_holds_the_labels(largest, dtype):
    rles = {label: rle for label, rle in zip((3, largest), overlapping_rles().values())}
    mask = pyrundle.coco.from_rles(rles, (8, 8), order=[3, largest])
    assert mask.dtype == dtype and mask[3, 3] == largest and mask[1, 1] == 3


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32, np.int16, np.int64])
def test_wide_instance_maps(dtype):
    mask = instance_map(dtype, (60, 80))
    rles = pyrundle.coco.to_rles(pyrundle.encode(mask), background=None)
    assert list(rles) == sorted(np.unique(mask).tolist())
    check_against_pycocotools(mask, background=None)
    back = pyrundle.coco.from_rles(rles, mask.shape, dtype=dtype)
    assert back.dtype == dtype and np.array_equal(back, mask)


def test_real_instance_maps(real_instance_maps):
    for name, mask in real_instance_maps.items():
        stream = pyrundle.encode(mask)
        check_against_pycocotools(mask)  # as_stream gives that version-2 stream back
        rles = pyrundle.coco.to_rles(stream)
        assert len(rles) == len(np.unique(mask)) - 1, name
        back = pyrundle.coco.from_rles(rles, mask.shape, dtype=mask.dtype, as_stream=True)
        assert back == stream, name


def test_rles_with_str_and_uncompressed_counts_paint_the_same_mask():
    rles = pyrundle.coco.to_rles(INSTANCES)
    text = pyrundle.coco.to_rles(INSTANCES, counts="str")
    assert json.loads(json.dumps(text)) == {str(label): {"size": rle["size"],
                                                         "counts": rle["counts"].decode()}
                                            for label, rle in rles.items()}
    # pycocotools' own uncompressed form of each label, as iscrowd annotations hold it
    uncompressed = {}
    for label in rles:
        column_major = (INSTANCES == label).ravel(order="F").astype(np.int8)
        edges = np.flatnonzero(np.diff(np.concatenate(([0], column_major, [0])))) \
            if column_major[0] == 0 else \
            np.concatenate(([0], np.flatnonzero(np.diff(np.concatenate(([1], column_major,
                                                                          [0]))))))
        counts = np.diff(np.concatenate(([0], edges, [column_major.size]))).tolist()
        uncompressed[label] = {"size": list(INSTANCES.shape), "counts": counts}
        assert coco_mask.frPyObjects(uncompressed[label], *INSTANCES.shape) == rles[label]
    for given in (text, uncompressed):
        assert np.array_equal(pyrundle.coco.from_rles(given, INSTANCES.shape), INSTANCES)
    with pytest.raises(ValueError, match="counts must be 'bytes' or 'str', got 'text'"):
        pyrundle.coco.to_rles(INSTANCES, counts="text")


def test_overlap_named_among_many_rles_that_span_columns():
    # Three RLEs of a 4 x 5 mask: 1 and 3 lie apart; 2 shares two pixels
    # with 3, the foot of column 2 and the top of column 3.
    shape = (4, 5)
    rles = {label: {"size": list(shape), "counts": counts}
            for label, counts in ((1, [0, 3, 17]), (3, [9, 4, 7]), (2, [11, 4, 5]))}
    with pytest.raises(ValueError, match="the RLEs of labels 3 and 2 overlap at 2 pixels"):
        pyrundle.coco.from_rles(rles, shape)
    painted = pyrundle.coco.from_rles(rles, shape, order=[3, 2, 1])
    assert painted.ravel(order="F").tolist() == [1, 1, 1] + [0] * 6 + [3, 3] + [2] * 4 + [0] * 5
    apart = {1: rles[1], 3: rles[3]}
    assert pyrundle.coco.from_rles(apart, shape).ravel(order="F").tolist() == \
        [1, 1, 1] + [0] * 6 + [3] * 4 + [0] * 7
