"""Two label maps compared from their streams: the contingency table
(``overlap``) and instance matching at IoU thresholds (``match``).

``overlap`` counts from the two streams' runs; no raster is built. For
streams of versions 1 and 2 the pairs of the first row are counted for every
row below it, and where either stream's record writes a span over the row
above, that span's pairs are moved for the rows left: the work follows the
changed pixels. With a version-3 stream the rows are merged run by run.
Either way rows equal to the row above in both streams cost nothing more. It works on
up to `threads` native threads, each a share of the stretches both streams
start at the same rows (key rows both have). Every stream of any version
and label type is accepted; a broken one is refused with ``ValueError`` as
``decode`` refuses it, and so are two masks of different shapes.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple, Sequence

import numpy as np

from pyrundle import _native
from pyrundle.arguments import require_buffer
from pyrundle.refusals import explained

if TYPE_CHECKING:
    import numpy.typing as npt

    from _pyrundle import _Buffer as Buffer

_DTYPE_OF_CODE = {code: np.dtype(name) for name, code in _native.LABEL_TYPES.items()}


def _labels_of(bits: npt.NDArray[np.uint64], code: int) -> npt.NDArray[Any]:
    """Stored bit patterns as labels of the stream's dtype."""
    dtype = _DTYPE_OF_CODE[code]
    return bits.astype(np.dtype(f"uint{8 * dtype.itemsize}")).view(dtype)


class Overlap(NamedTuple):
    """The contingency table of two label maps: pair i is label ``a[i]`` of
    the first map and ``b[i]`` of the second, sharing ``pixels[i]`` pixels.
    Only pairs that share pixels are listed, ascending by (a, b); ``a`` and
    ``b`` have their streams' dtypes, ``pixels`` is uint64. The counts per
    label of a are ``np.bincount`` of its inverse from ``np.unique``, or
    ``matrix()`` summed along a row."""

    a: npt.NDArray[Any]
    b: npt.NDArray[Any]
    pixels: npt.NDArray[np.uint64]

    def matrix(self) -> tuple[Any, npt.NDArray[Any], npt.NDArray[Any]]:
        """``(table, a_labels, b_labels)``: the table as a
        ``scipy.sparse.csr_array`` whose entry (i, j) counts the pixels of
        label ``a_labels[i]`` and ``b_labels[j]`` (both ascending). Needs
        SciPy (``pip install pyrundle[compare]``)."""
        from scipy import sparse

        a_labels, rows = np.unique(self.a, return_inverse=True)
        b_labels, columns = np.unique(self.b, return_inverse=True)
        table = sparse.csr_array((self.pixels, (rows, columns)),
                                 shape=(len(a_labels), len(b_labels)))
        return table, a_labels, b_labels


def overlap(a: Buffer, b: Buffer, *, threads: int | None = None,
            max_pixels: int | None = None) -> Overlap:
    """Every pair of labels (label of `a`, label of `b`) sharing pixels, with
    the count, from two streams of one shape (any versions and label types),
    without decoding either raster. `threads`: None for every core, or a
    count; a mask of more than `max_pixels` pixels is refused (None: no
    limit).

    >>> import numpy as np, pyrundle
    >>> truth = np.array([[0, 0, 1, 1], [0, 2, 2, 1]], dtype=np.uint8)
    >>> guess = np.array([[0, 5, 5, 5], [0, 5, 5, 5]], dtype=np.uint16)
    >>> table = pyrundle.overlap(pyrundle.encode(truth), pyrundle.encode(guess))
    >>> [(int(x), int(y), int(n)) for x, y, n in zip(*table)]
    [(0, 0, 2), (0, 5, 1), (1, 5, 3), (2, 5, 2)]
    """
    require_buffer("a", a)
    require_buffer("b", b)
    try:
        a_bits, b_bits, pixels, a_code, b_code = _native.overlap(a, b, max_pixels, threads)
    except ValueError as error:
        # Worded as decode words the refusal of whichever stream shows it.
        reworded = explained(error, a)
        raise (explained(error, b) if reworded is error else reworded) from None
    a_labels = _labels_of(a_bits, a_code)
    b_labels = _labels_of(b_bits, b_code)
    if a_labels.dtype.kind != "i" and b_labels.dtype.kind != "i":
        return Overlap(a_labels, b_labels, pixels)  # bit patterns ascend as values do
    order = np.lexsort((b_labels, a_labels))
    return Overlap(a_labels[order], b_labels[order], pixels[order])


class MatchScores(NamedTuple):
    """Instance matching at one IoU threshold: true positives (pairs of a
    true and a predicted object matched one to one with IoU at least the
    threshold), false positives (predicted objects left), false negatives
    (true objects left), and precision, recall, F1 and the mean IoU of the
    matched pairs (each 0.0 when nothing is matched)."""

    threshold: float
    tp: int
    fp: int
    fn: int
    precision: float
    recall: float
    f1: float
    mean_matched_iou: float


class IoUTable(NamedTuple):
    """The IoU of every pair of objects sharing pixels, as a
    ``scipy.sparse.csr_array``: entry (i, j) for ``true_labels[i]`` and
    ``predicted_labels[j]`` (every object but the background, ascending)."""

    iou: Any
    true_labels: npt.NDArray[Any]
    predicted_labels: npt.NDArray[Any]


class Match(NamedTuple):
    """``match``'s result: the scores per threshold, in the order asked, and
    the IoU table when it was asked for (else None)."""

    scores: list[MatchScores]
    iou: IoUTable | None


def _matched(rows: npt.NDArray[np.intp], columns: npt.NDArray[np.intp],
             iou: npt.NDArray[np.float64], objects: int) -> tuple[int, float]:
    """The most pairs, then the largest IoU sum, of a one-to-one matching
    among candidate pairs (rows[i], columns[i]) of IoU iou[i]: (pairs, sum).
    Candidates that share no object are the matching itself; otherwise
    SciPy's linear_sum_assignment finds it on the objects involved."""
    if len(np.unique(rows)) == len(rows) and len(np.unique(columns)) == len(columns):
        return len(rows), float(iou.sum())
    from scipy.optimize import linear_sum_assignment

    true_objects, row_at = np.unique(rows, return_inverse=True)
    predicted_objects, column_at = np.unique(columns, return_inverse=True)
    # Each match is worth more than any sum of IoUs of at most `objects`
    # pairs, each IoU weighted by 1 / (2 * objects).
    gain = np.zeros((len(true_objects), len(predicted_objects)))
    gain[row_at, column_at] = 1.0 + iou / (2 * objects)
    chosen_rows, chosen_columns = linear_sum_assignment(gain, maximize=True)
    kept = gain[chosen_rows, chosen_columns] > 0
    picked = np.zeros_like(gain, dtype=bool)
    picked[chosen_rows[kept], chosen_columns[kept]] = True
    return int(kept.sum()), float(iou[picked[row_at, column_at]].sum())


def _scores(threshold: float, tp: int, iou_sum: float, true_count: int,
            predicted_count: int) -> MatchScores:
    fp = predicted_count - tp
    fn = true_count - tp
    return MatchScores(threshold, tp, fp, fn,
                       tp / (tp + fp) if tp else 0.0,
                       tp / (tp + fn) if tp else 0.0,
                       2 * tp / (2 * tp + fp + fn) if tp else 0.0,
                       iou_sum / tp if tp else 0.0)


def match(true: Buffer, predicted: Buffer, *,
          thresholds: Sequence[float] = (0.5, 0.75, 0.9), background: int | None = 0,
          iou: bool = False, threads: int | None = None,
          max_pixels: int | None = None) -> Match:
    """Instance-segmentation matching of a predicted label map against the
    true one, from their streams: for each IoU threshold, the one-to-one
    matching of the most pairs of objects with IoU at least the threshold
    (and of those the largest IoU sum), with its counts and scores. Every
    label but `background` (None: none) is an object. With ``iou=True`` the
    result also holds the IoU table (needs SciPy, as a matching that is not
    unique does: below 0.5 IoU an object can pass a threshold with two
    others).

    >>> import numpy as np, pyrundle
    >>> truth = np.zeros((4, 8), np.uint8); truth[:, :4] = 1; truth[:, 4:] = 2
    >>> guess = np.zeros((4, 8), np.uint8); guess[:, :3] = 7
    >>> result = pyrundle.match(pyrundle.encode(truth), pyrundle.encode(guess))
    >>> [(s.threshold, s.tp, s.fp, s.fn) for s in result.scores]
    [(0.5, 1, 0, 1), (0.75, 1, 0, 1), (0.9, 0, 1, 2)]
    """
    checked = [float(t) for t in thresholds]
    if any(not 0.0 < t <= 1.0 for t in checked):
        raise ValueError("thresholds must lie in (0, 1]")
    table = overlap(true, predicted, threads=threads, max_pixels=max_pixels)
    true_labels, true_at = np.unique(table.a, return_inverse=True)
    predicted_labels, predicted_at = np.unique(table.b, return_inverse=True)
    pixels = table.pixels.astype(np.float64)
    true_area = np.bincount(true_at, weights=pixels, minlength=len(true_labels))
    predicted_area = np.bincount(predicted_at, weights=pixels, minlength=len(predicted_labels))
    true_object = np.ones(len(true_labels), bool)
    predicted_object = np.ones(len(predicted_labels), bool)
    if background is not None:
        true_object = true_labels != background
        predicted_object = predicted_labels != background
    objects = true_object[true_at] & predicted_object[predicted_at]
    rows, columns, shared = true_at[objects], predicted_at[objects], pixels[objects]
    pair_iou = shared / (true_area[rows] + predicted_area[columns] - shared)
    true_count, predicted_count = int(true_object.sum()), int(predicted_object.sum())
    scores = []
    for threshold in checked:
        passing = pair_iou >= threshold
        tp, iou_sum = _matched(rows[passing], columns[passing], pair_iou[passing],
                               max(1, min(true_count, predicted_count)))
        scores.append(_scores(threshold, tp, iou_sum, true_count, predicted_count))
    return Match(scores, _iou_table(rows, columns, pair_iou, true_labels, true_object,
                                    predicted_labels, predicted_object) if iou else None)


def _iou_table(rows: npt.NDArray[np.intp], columns: npt.NDArray[np.intp],
               pair_iou: npt.NDArray[np.float64], true_labels: npt.NDArray[Any],
               true_object: npt.NDArray[np.bool_], predicted_labels: npt.NDArray[Any],
               predicted_object: npt.NDArray[np.bool_]) -> IoUTable:
    from scipy import sparse

    row_of = np.cumsum(true_object) - 1
    column_of = np.cumsum(predicted_object) - 1
    matrix = sparse.csr_array((pair_iou, (row_of[rows], column_of[columns])),
                              shape=(int(true_object.sum()), int(predicted_object.sum())))
    return IoUTable(matrix, true_labels[true_object], predicted_labels[predicted_object])
