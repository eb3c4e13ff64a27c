"""overlap and match against references computed from the decoded rasters:
the contingency table by np.unique of label pairs, the matching by SciPy's
assignment on the dense IoU matrix; on the real pairs of both sets and on
random maps of every version and label type."""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

import pyrundle

scipy_optimize = pytest.importorskip("scipy.optimize")

LABEL_DTYPES = [np.uint8, np.int8, np.bool_, np.uint16, np.int16, np.uint32, np.int32,
                np.uint64, np.int64]

# The real pairs: a document's ground truth and its binarisations, one
# Cityscapes frame's three label encodings, a FIB-SEM slice's bodies and
# its over-segmentation.
DOXA = "doxa_2JohnC1V3_"
CITYSCAPES = "cityscapes_frankfurt_000000_000294_"
REAL_PAIRS = [("masks", DOXA + "groundtruth", "masks", DOXA + method)
              for method in ("niblack", "otsu", "sauvola", "su")]
REAL_PAIRS += [("masks", CITYSCAPES + "labelIds_128x256", "masks",
                CITYSCAPES + "instanceIds_remapped_128x256"),
               ("masks", CITYSCAPES + "labelIds_128x256", "masks",
                CITYSCAPES + "labelTrainIds_128x256"),
               ("masks16", "neuroproof_fibsem_gt_bodies_z125", "masks16",
                "neuroproof_fibsem_overseg_z125")]


def reference_overlap(a: np.ndarray, b: np.ndarray) -> list[tuple[int, int, int]]:
    return sorted(Counter(zip(a.ravel().tolist(), b.ravel().tolist())).items())


def as_list(table: pyrundle.Overlap) -> list[tuple[int, int, int]]:
    return [((int(x), int(y)), int(n)) for x, y, n in zip(*table)]


def reference_match(true: np.ndarray, predicted: np.ndarray, threshold: float,
                    background: int | None = 0) -> tuple[int, int, int, float]:
    """(tp, fp, fn, mean matched IoU) from the rasters: the dense IoU matrix
    of every pair of objects, the matching of the most pairs at or above the
    threshold, then of the largest IoU sum."""
    true_labels = [v for v in np.unique(true) if v != background]
    predicted_labels = [v for v in np.unique(predicted) if v != background]
    iou = np.zeros((len(true_labels), len(predicted_labels)))
    for i, t in enumerate(true_labels):
        in_t = true == t
        for j, p in enumerate(predicted_labels):
            in_p = predicted == p
            iou[i, j] = (in_t & in_p).sum() / (in_t | in_p).sum()
    candidates = np.where(iou >= threshold, iou, 0.0)
    objects = max(1, min(len(true_labels), len(predicted_labels)))
    gain = np.where(candidates > 0, 1.0 + candidates / (2 * objects), 0.0)
    rows, columns = scipy_optimize.linear_sum_assignment(gain, maximize=True)
    matched = candidates[rows, columns]
    matched = matched[matched > 0]
    tp = len(matched)
    return (tp, len(predicted_labels) - tp, len(true_labels) - tp,
            float(matched.mean()) if tp else 0.0)


def random_map(rng: np.random.Generator, shape: tuple[int, int], dtype, labels: int) -> np.ndarray:
    """Blocky labels (runs that repeat down rows) with noise, of `dtype`."""
    coarse = rng.integers(0, labels, size=(shape[0] // 4 + 1, shape[1] // 4 + 1))
    values = np.kron(coarse, np.ones((4, 4), np.int64))[:shape[0], :shape[1]]
    noise = rng.random(shape) < 0.05
    values[noise] = rng.integers(0, labels, size=int(noise.sum()))
    if np.dtype(dtype) == np.bool_:
        return (values % 2).astype(bool)
    info = np.iinfo(dtype)
    # Labels near both ends of the type: signed ones negative too.
    spread = np.array([info.min, info.max, 0, 1, info.max - 1, info.min + 1, 7, 300 % info.max],
                      dtype=object).astype(dtype)
    return spread[values % len(spread)]


def versions_for(dtype) -> tuple[int, ...]:
    return (1, 2, 3) if np.dtype(dtype).itemsize == 1 and np.dtype(dtype) == np.uint8 else (2, 3)


@pytest.mark.parametrize("dtype_a", LABEL_DTYPES)
def test_overlap_of_random_maps_is_the_pair_counts_of_their_rasters(dtype_a):
    rng = np.random.default_rng(int(np.dtype(dtype_a).num))
    shape = (67, 45)
    for dtype_b in (np.uint8, np.int32, np.uint64):
        a = random_map(rng, shape, dtype_a, 6)
        b = random_map(rng, shape, dtype_b, 9)
        for version_a in versions_for(dtype_a):
            for version_b in versions_for(dtype_b):
                for interval_a, interval_b in ((None, None), (4, 6), (0, 5)):
                    stream_a = pyrundle.encode(a, version=version_a,
                                               key_row_interval=None if version_a == 1
                                               else interval_a)
                    stream_b = pyrundle.encode(b, version=version_b,
                                               key_row_interval=None if version_b == 1
                                               else interval_b)
                    expected = reference_overlap(pyrundle.decode(stream_a),
                                                 pyrundle.decode(stream_b))
                    for threads in (1, 3):
                        table = pyrundle.overlap(stream_a, stream_b, threads=threads)
                        assert as_list(table) == expected, (version_a, version_b, interval_a)
                    assert table.a.dtype == pyrundle.decode(stream_a).dtype
                    assert table.pixels.dtype == np.uint64


# Two maps whose rows change against the rows above in every way the pair
# counts must follow: only a's row, only b's, both over spans that overlap
# or lie apart, a span written with the label it had, pairs of the first
# row that vanish later (also past 2^16 pairs, where the counts are hashed).
WIDE = 3000
WIDE_A, WIDE_B = np.arange(WIDE) % 300, np.arange(WIDE) // 10
CHANGE_CASES = [
    ("only a changes", [[1, 1, 2, 2, 3], [1, 4, 4, 2, 3], [1, 4, 4, 2, 3]],
     [[5, 5, 5, 6, 6], [5, 5, 5, 6, 6], [5, 5, 5, 6, 6]]),
    ("only b changes", [[5, 5, 5, 6, 6], [5, 5, 5, 6, 6], [5, 5, 5, 6, 6]],
     [[1, 1, 2, 2, 3], [1, 4, 4, 2, 3], [1, 4, 4, 2, 3]]),
    ("both change over one span", [[1, 1, 2, 2, 3], [1, 2, 2, 2, 2], [3, 3, 3, 3, 3]],
     [[5, 5, 5, 6, 6], [5, 6, 6, 6, 5], [7, 7, 5, 5, 5]]),
    ("both change apart", [[1, 1, 2, 2, 3], [2, 1, 2, 2, 3], [2, 1, 2, 2, 3]],
     [[5, 5, 5, 6, 6], [5, 5, 5, 6, 5], [5, 5, 5, 6, 5]]),
    ("each changes where the other did the row before", [[1, 1, 1, 1, 1], [1, 2, 1, 1, 1],
                                                        [1, 2, 1, 3, 1], [1, 2, 1, 3, 1]],
     [[5, 5, 5, 5, 5], [5, 5, 5, 6, 5], [5, 7, 5, 6, 5], [5, 7, 5, 6, 5]]),
    ("pairs of the first row vanish", [WIDE_A, np.zeros(WIDE), WIDE_B, WIDE_B],
     [WIDE_B, WIDE_B, np.full(WIDE, 7), WIDE_A]),
]


@pytest.mark.parametrize("case, a_rows, b_rows", CHANGE_CASES, ids=[c[0] for c in CHANGE_CASES])
def test_overlap_follows_each_stream_s_changed_spans(case, a_rows, b_rows):
    # The rows, then again backwards: key rows every 2 or 3 rows fall on
    # changed and unchanged rows of both.
    a = np.array(a_rows, dtype=np.uint16)
    b = np.array(b_rows, dtype=np.uint16)
    a, b = np.concatenate([a, a[::-1], a]), np.concatenate([b, b[::-1], b])
    expected = reference_overlap(a, b)
    for dtype in (np.uint8, np.uint16):
        if a.max() > np.iinfo(dtype).max or b.max() > np.iinfo(dtype).max:
            continue
        for version_a, interval_a, version_b, interval_b in (
                (1, None, 1, None), (2, 2, 2, 3), (2, 2, 2, 4), (1, None, 2, 1), (2, 0, 3, 2)):
            if dtype != np.uint8 and 1 in (version_a, version_b):
                continue
            stream_a = pyrundle.encode(a.astype(dtype), version=version_a,
                                       key_row_interval=interval_a)
            stream_b = pyrundle.encode(b.astype(dtype), version=version_b,
                                       key_row_interval=interval_b)
            for threads in (1, 2):
                assert as_list(pyrundle.overlap(stream_a, stream_b, threads=threads)) == \
                    expected, (case, dtype, version_a, interval_a, interval_b, threads)
                assert as_list(pyrundle.overlap(stream_b, stream_a, threads=threads)) == \
                    reference_overlap(b, a), (case, dtype, version_a, interval_a, threads)


def real_pair(real_masks, real_masks16, pair):
    sets = {"masks": real_masks, "masks16": real_masks16}
    folder_a, name_a, folder_b, name_b = pair
    return sets[folder_a][name_a], sets[folder_b][name_b]


@pytest.mark.parametrize("pair", REAL_PAIRS, ids=[pair[3] for pair in REAL_PAIRS])
def test_overlap_and_match_of_the_real_pairs(real_masks, real_masks16, pair):
    true, predicted = real_pair(real_masks, real_masks16, pair)
    expected = reference_overlap(true, predicted)
    for version in (2, 3):
        streams = (pyrundle.encode(true, version=version),
                   pyrundle.encode(predicted, version=version))
        assert as_list(pyrundle.overlap(*streams)) == expected
    if len(np.unique(true)) * len(np.unique(predicted)) > 4000:
        return  # the dense reference matching is for the small pairs
    result = pyrundle.match(*streams, thresholds=(0.1, 0.5, 0.75))
    for scores in result.scores:
        tp, fp, fn, mean_iou = reference_match(true, predicted, scores.threshold)
        assert (scores.tp, scores.fp, scores.fn) == (tp, fp, fn)
        assert scores.mean_matched_iou == pytest.approx(mean_iou)


def test_match_of_the_real_bodies_and_their_over_segmentation(real_masks16):
    true = real_masks16["neuroproof_fibsem_gt_bodies_z125"]
    predicted = real_masks16["neuroproof_fibsem_overseg_z125"]
    result = pyrundle.match(pyrundle.encode(true), pyrundle.encode(predicted),
                            thresholds=(0.3, 0.5, 0.8), iou=True)
    # The reference from the IoU table of the rasters' pair counts.
    true_labels, true_at = np.unique(true, return_inverse=True)
    predicted_labels, predicted_at = np.unique(predicted, return_inverse=True)
    counts = np.zeros((len(true_labels), len(predicted_labels)))
    np.add.at(counts, (true_at.ravel(), predicted_at.ravel()), 1)
    iou = counts / (counts.sum(1)[:, None] + counts.sum(0)[None, :] - counts)
    iou = iou[true_labels != 0][:, predicted_labels != 0]
    assert np.allclose(result.iou.iou.toarray(), iou)
    assert list(result.iou.true_labels) == [v for v in true_labels if v != 0]
    for scores in result.scores:
        candidates = np.where(iou >= scores.threshold, iou, 0.0)
        gain = np.where(candidates > 0, 1.0 + candidates / (2 * min(iou.shape)), 0.0)
        rows, columns = scipy_optimize.linear_sum_assignment(gain, maximize=True)
        matched = candidates[rows, columns]
        tp = int((matched > 0).sum())
        assert scores.tp == tp
        assert scores.fn == iou.shape[0] - tp and scores.fp == iou.shape[1] - tp
        assert scores.precision == pytest.approx(tp / iou.shape[1])
        assert scores.f1 == pytest.approx(2 * tp / (iou.shape[0] + iou.shape[1]))


@pytest.mark.parametrize("threshold", [0.2, 0.4, 0.5, 0.7])
def test_match_of_random_maps_is_the_reference_matching(threshold):
    rng = np.random.default_rng(5)
    for trial in range(6):
        true = random_map(rng, (30, 33), np.uint16, 5 + trial)
        predicted = np.roll(true, trial, axis=1)
        predicted[rng.random(true.shape) < 0.1] = 3
        result = pyrundle.match(pyrundle.encode(true, version=3), pyrundle.encode(predicted),
                                thresholds=[threshold], background=None if trial % 2 else 0)
        scores = result.scores[0]
        tp, fp, fn, mean_iou = reference_match(true, predicted, threshold,
                                               None if trial % 2 else 0)
        assert (scores.tp, scores.fp, scores.fn) == (tp, fp, fn)
        assert scores.mean_matched_iou == pytest.approx(mean_iou)


def test_match_is_pycocotools_iou_on_binary_masks():
    mask_util = pytest.importorskip("pycocotools.mask")
    rng = np.random.default_rng(11)
    for _ in range(5):
        true = np.zeros((40, 50), np.uint8)
        predicted = np.zeros((40, 50), np.uint8)
        y, x = rng.integers(0, 20, 2)
        true[y:y + 15, x:x + 20] = 1
        predicted[y + rng.integers(0, 6):y + 18, x + rng.integers(0, 6):x + 22] = 1
        encoded = [mask_util.encode(np.asfortranarray(m)) for m in (true, predicted)]
        expected = mask_util.iou([encoded[1]], [encoded[0]], [0])[0][0]
        result = pyrundle.match(pyrundle.encode(true), pyrundle.encode(predicted), iou=True)
        assert result.iou.iou.toarray()[0, 0] == pytest.approx(expected)


def test_overlap_matrix_is_the_table_as_a_sparse_array():
    true = np.array([[0, 0, 1, 1], [0, 2, 2, 1]], dtype=np.int8)
    predicted = np.array([[-3, 5, 5, 5], [-3, 5, 5, 5]], dtype=np.int16)
    table = pyrundle.overlap(pyrundle.encode(true, version=2), pyrundle.encode(predicted))
    matrix, a_labels, b_labels = table.matrix()
    assert list(a_labels) == [0, 1, 2] and list(b_labels) == [-3, 5]
    assert matrix.toarray().tolist() == [[2, 1], [0, 3], [0, 2]]


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (1, 1)])
def test_overlap_of_the_smallest_masks(shape):
    mask = np.zeros(shape, np.uint8)
    for version in (1, 2, 3):
        table = pyrundle.overlap(pyrundle.encode(mask, version=version), pyrundle.encode(mask))
        assert as_list(table) == reference_overlap(mask, mask)


def test_overlap_and_match_refuse_what_decode_refuses():
    mask = np.arange(48, dtype=np.uint16).reshape(6, 8)
    good = pyrundle.encode(mask)
    with pytest.raises(ValueError, match="same shape"):
        pyrundle.overlap(good, pyrundle.encode(mask[:5]))
    with pytest.raises(TypeError, match="^b must be a bytes-like object"):
        pyrundle.overlap(good, "stream")
    with pytest.raises(ValueError, match="max_pixels"):
        pyrundle.overlap(good, good, max_pixels=10)
    with pytest.raises(ValueError, match="thresholds"):
        pyrundle.match(good, good, thresholds=[0.0])
    for version in (1, 2, 3):
        stream = pyrundle.encode(mask.astype(np.uint8), version=version)
        for cut in (len(stream) - 8, 24):
            broken = stream[:cut]
            with pytest.raises(ValueError) as decoding:
                pyrundle.decode(broken)
            for call in (lambda: pyrundle.overlap(broken, stream),
                         lambda: pyrundle.overlap(stream, broken),
                         lambda: pyrundle.match(broken, stream)):
                with pytest.raises(ValueError) as comparing:
                    call()
                assert str(comparing.value) == str(decoding.value)
        flipped = bytearray(stream)
        flipped[-9] ^= 0xFF
        flipped = bytes(flipped)
        try:
            pyrundle.decode(flipped)
        except ValueError as fault:
            with pytest.raises(ValueError, match=None) as comparing:
                pyrundle.overlap(stream, flipped)
            assert str(comparing.value) == str(fault)
        else:
            pyrundle.overlap(stream, flipped)
