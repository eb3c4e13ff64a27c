"""COCO run-length encodings of the labels of a mask, through pycocotools
(the ``coco`` extra).

``to_rles`` turns a mask or a stream into one binary COCO RLE per label;
``from_rles`` paints such RLEs back into one label mask (or its stream).

>>> import numpy as np, pyrundle.coco
>>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
>>> rles = pyrundle.coco.to_rles(mask)
>>> sorted(rles), rles[7]["size"]
([7], [4, 6])
>>> bool((pyrundle.coco.from_rles(rles, (4, 6)) == mask).all())
True
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, Literal, TypedDict, cast, overload

import numpy as np
try:
    from pycocotools import mask as coco_mask
except ModuleNotFoundError:  # say which extra brings it
    raise ModuleNotFoundError("pyrundle.coco needs pycocotools: pip install 'pyrundle[coco]'",
                              name="pycocotools") from None

import pyrundle
from pyrundle.labels import LABEL_DTYPES, label_type_code

__all__ = ["RLE", "from_rles", "to_rles"]

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt


class RLE(TypedDict):
    """A COCO run-length encoding: [height, width] and the compressed
    column-major run counts (bytes as pycocotools gives them; str, as a
    COCO JSON file holds them, with ``to_rles(..., counts="str")``)."""

    size: list[int]
    counts: bytes | str


def label_mask(data_or_mask: Buffer) -> npt.NDArray[Any]:
    """The mask of labels: a buffer of one dimension (or none) is decoded as
    a stream (of either version, to its dtype); one of more is a mask, which
    must have two dimensions and integer labels, which keep their values
    (an int8 mask's -1 stays -1, as in its version-2 stream; a bool mask
    gives labels 0 and 1)."""
    if memoryview(data_or_mask).ndim < 2:
        mask = pyrundle.decode(data_or_mask)
        return mask.view(np.uint8) if mask.dtype == np.bool_ else mask
    mask = np.asarray(data_or_mask)
    if mask.ndim != 2:
        raise ValueError(f"a mask must have two dimensions, got shape {mask.shape}")
    if label_type_code(mask.dtype) is None:
        raise TypeError(f"a mask must hold integer labels ({LABEL_DTYPES}), got {mask.dtype}")
    return mask.view(np.uint8) if mask.dtype == np.bool_ else mask


def column_runs(mask: npt.NDArray[Any]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp],
                                                  npt.NDArray[Any]]:
    """The runs of equal labels of the mask read column by column (COCO's
    order): their starts, their ends and their labels."""
    flat = mask.ravel(order="F")
    change = np.flatnonzero(flat[1:] != flat[:-1]) + 1
    starts = np.concatenate(([0], change)) if flat.size else change
    ends = np.append(change, flat.size) if flat.size else change
    return starts, ends, flat[starts]


def rle_of_runs(starts: npt.NDArray[np.intp], ends: npt.NDArray[np.intp],
                shape: tuple[int, int]) -> RLE:
    """The binary COCO RLE of the pixels in the column-major runs [start,
    end): counts alternate between pixels outside and inside, from an
    outside count (0 when the first pixel is inside) to the last run;
    pycocotools compresses them."""
    counts = np.empty(2 * len(starts), np.int64)
    counts[0::2] = starts - np.concatenate(([0], ends[:-1]))
    counts[1::2] = ends - starts
    height, width = shape
    trailing = height * width - int(ends[-1])
    rle = coco_mask.frPyObjects({"size": [height, width],
                                 "counts": counts.tolist() + ([trailing] if trailing else [])},
                                height, width)
    return {"size": [height, width], "counts": rle["counts"]}


def to_rles(data_or_mask: Buffer, *, background: int | None = 0,
            counts: Literal["bytes", "str"] = "bytes") -> dict[int, RLE]:
    """``{label: RLE}``, ascending by label: one binary COCO RLE for each
    label of a 2-D mask or a stream (of any label type), except
    `background` (None keeps every label). The RLEs are pycocotools' own, so
    ``pycocotools.mask.area``, ``toBbox`` and ``decode`` take them as they
    are. The mask is read once, as runs, whatever the number of labels.

    Their counts are ``bytes``, as pycocotools gives them, which
    ``json.dumps`` refuses; ``counts="str"`` gives them as ``str`` (the
    same characters), as COCO JSON files hold them and as pycocotools and
    ``from_rles`` also take them.

    >>> import json, numpy as np, pyrundle.coco
    >>> mask = np.zeros((2, 3), dtype=np.uint8); mask[:, 1] = 4
    >>> json.dumps(pyrundle.coco.to_rles(mask, counts="str"))
    '{"4": {"size": [2, 3], "counts": "222"}}'
    """
    if counts not in ("bytes", "str"):
        raise ValueError(f"counts must be 'bytes' or 'str', got {counts!r}")
    # The labels of the pixels, not of the symbol table: a table may list a
    # value that no pixel has.
    mask = label_mask(data_or_mask)
    starts, ends, values = column_runs(mask)
    order = np.argsort(values, kind="stable")  # each label's runs, in pixel order
    labels, firsts = np.unique(values[order], return_index=True)
    bounds = np.append(firsts, len(order))
    height, width = mask.shape
    rles: dict[int, RLE] = {}
    for label, first, stop in zip(labels.tolist(), bounds[:-1], bounds[1:]):
        if label != background:
            runs = order[first:stop]
            rle = rle_of_runs(starts[runs], ends[runs], (height, width))
            if counts == "str":
                rle["counts"] = cast(bytes, rle["counts"]).decode()
            rles[label] = rle
    return rles


# A run length is at most this many characters of compressed counts: 12
# groups of 5 bits hold every length below 2**59, far above any raster's
# pixels, and keep every value inside int64.
MOST_GROUPS = 12


def _compressed_lengths(counts: bytes | str) -> npt.NDArray[np.int64]:
    """The run lengths of compressed COCO counts, read as pycocotools reads
    them: each length in 5-bit groups, lowest first, one character
    (48 + group) each, with 32 added to every group but the last, whose bit
    16 is the sign; from the third length on, each is stored as the
    difference from the one two before."""
    text = counts.encode() if isinstance(counts, str) else bytes(counts)
    groups = np.frombuffer(text, np.uint8).astype(np.int64) - 48
    if not groups.size:
        return groups
    if groups.min() < 0 or groups.max() >= 64:
        character = text[int(np.flatnonzero((groups < 0) | (groups >= 64))[0])]
        raise ValueError(f"{chr(character)!r} is not a character of compressed counts")
    last = (groups & 0x20) == 0
    if not last[-1]:
        raise ValueError("the compressed counts end inside a run length")
    ends = np.flatnonzero(last)
    firsts = np.concatenate(([0], ends[:-1] + 1))
    position = np.arange(groups.size) - np.repeat(firsts, ends - firsts + 1)
    if position.max() >= MOST_GROUPS:
        raise ValueError(f"a run length of the compressed counts takes more than "
                         f"{MOST_GROUPS} characters")
    parts = (groups & 0x1F) << (5 * position)
    values = np.add.reduceat(parts, firsts)
    negative = (groups[ends] & 0x10) != 0
    values[negative] -= np.int64(1) << (5 * (position[ends[negative]] + 1))
    # From the third length on, each adds the one two before: a running sum
    # over the odd lengths and one over the even lengths from the third.
    lengths = values.copy()
    lengths[1::2] = np.cumsum(values[1::2])
    lengths[2::2] = np.cumsum(values[2::2])
    return lengths


def _uncompressed_lengths(counts: list[Any], label: int) -> npt.NDArray[np.int64]:
    for count in counts:
        if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
            raise TypeError(f"the RLE of label {label} has uncompressed counts holding "
                            f"{count!r}, not only integers")
    return np.array([min(max(int(count), -1), 2**62) for count in counts], np.int64)


def _rle_lengths(rle: Mapping[str, Any], label: int, pixels: int) -> npt.NDArray[np.int64]:
    """The run lengths of an RLE's counts (compressed: bytes or str; or
    uncompressed: a list of integers), refused unless they cover its
    `pixels` pixels exactly: pycocotools leaves the pixels past shorter
    runs as they happen to lie in memory, and reads past the end of counts
    that stop inside a length."""
    counts = rle["counts"]
    if isinstance(counts, (list, tuple)):
        lengths = _uncompressed_lengths(list(counts), label)
    elif isinstance(counts, (bytes, str)):
        try:
            lengths = _compressed_lengths(counts)
        except ValueError as error:
            raise ValueError(f"the RLE of label {label} is broken: {error}") from None
    else:
        raise TypeError(f"the RLE of label {label} has counts of type {type(counts).__name__}, "
                        "not compressed (bytes or str) or uncompressed (a list) counts")
    # Every length of a valid RLE lies in [0, pixels]: checked one by one
    # before they are added up, so the sum cannot wrap.
    if lengths.size and (lengths.min() < 0 or lengths.max() > pixels):
        raise ValueError(f"the runs of the RLE of label {label} have a negative length or "
                         f"one above its {pixels} pixels")
    total = sum(lengths.tolist()) if lengths.size * pixels >= 2**63 else int(lengths.sum())
    if total != pixels:
        raise ValueError(f"the runs of the RLE of label {label} cover {total} pixels, "
                         f"not {pixels}")
    return lengths


def _inside_runs(lengths: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64],
                                                           npt.NDArray[np.int64]]:
    """The starts and ends of the runs of pixels inside an RLE (its odd
    counts), in column-major pixel order; empty runs left out."""
    bounds = np.cumsum(lengths)
    starts, ends = bounds[0:-1:2], bounds[1::2]
    kept = ends > starts
    return starts[kept], ends[kept]


def _painting_order(rles: Mapping[int, Any], order: Iterable[int] | None) -> list[int]:
    """The labels of `rles` in the order they are painted: `order` when
    given, which must name each of them once, else the mapping's order."""
    labels = list(rles) if order is None else list(order)
    if sorted(labels) != sorted(rles):
        raise ValueError(f"order must name every label of the RLEs once, got {labels} for "
                         f"{sorted(rles)}")
    for label in labels:
        if isinstance(label, bool) or not isinstance(label, (int, np.integer)):
            raise ValueError(f"labels must be integers, got {label!r}")
    return labels


def _covered_below(starts: npt.NDArray[np.int64], ends: npt.NDArray[np.int64],
                   points: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """How many pixels of the sorted, disjoint runs [starts, ends) lie below
    each of `points`."""
    before: npt.NDArray[np.int64] = np.concatenate(([0], np.cumsum(ends - starts)))
    index = np.searchsorted(starts, points, side="left")
    past: npt.NDArray[np.int64] = np.where(index > 0, np.maximum(ends[index - 1] - points, 0), 0)
    covered: npt.NDArray[np.int64] = before[index] - past
    return covered


def _refuse_overlap(runs: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]],
                    labels: list[int]) -> None:
    """Refuses RLEs of which two share a pixel, naming the first two that
    do (in pixel order) and how many pixels they share."""
    owners = np.repeat(np.arange(len(runs)), [len(starts) for starts, _ in runs])
    starts = np.concatenate([starts for starts, _ in runs] + [np.empty(0, np.int64)])
    ends = np.concatenate([ends for _, ends in runs] + [np.empty(0, np.int64)])
    by_start = np.argsort(starts, kind="stable")
    starts, ends, owners = starts[by_start], ends[by_start], owners[by_start]
    reach = np.maximum.accumulate(ends) if ends.size else ends
    clashes = np.flatnonzero(starts[1:] < reach[:-1]) + 1
    if not clashes.size:
        return
    later = int(clashes[0])
    first, second = sorted((int(owners[int(np.argmax(ends[:later]))]), int(owners[later])))
    shared = _covered_below(*runs[first], runs[second][1]) - \
        _covered_below(*runs[first], runs[second][0])
    raise ValueError(f"the RLEs of labels {labels[first]} and {labels[second]} overlap at "
                     f"{int(shared.sum())} pixels; pass order= to paint them one over another")


def mask_dtype(values: list[int], dtype: npt.DTypeLike | None) -> np.dtype[Any]:
    """`dtype`, checked to hold every value; None: the narrowest of uint8,
    uint16, uint32 and uint64 that does."""
    candidates: list[np.dtype[Any]] = [np.dtype(dtype)] if dtype is not None else [
        np.dtype(kind) for kind in (np.uint8, np.uint16, np.uint32, np.uint64)]
    if candidates[0].kind not in "ui" or label_type_code(candidates[0]) is None:
        raise TypeError(f"dtype must be an integer label dtype, got {candidates[0]}")
    for candidate in candidates:
        limits = np.iinfo(cast("np.dtype[np.integer[Any]]", candidate))
        outside = [value for value in values if not limits.min <= value <= limits.max]
        if not outside:
            return candidate
    raise ValueError(f"labels must be integers from {limits.min} to {limits.max}, "
                     f"got {outside[0]!r}")


@overload
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None, dtype: npt.DTypeLike | None = None,
              as_stream: Literal[False] = False) -> npt.NDArray[Any]: ...
@overload
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None, dtype: npt.DTypeLike | None = None,
              as_stream: Literal[True]) -> bytes: ...
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None, dtype: npt.DTypeLike | None = None,
              as_stream: bool = False) -> npt.NDArray[Any] | bytes:
    """The label mask of shape (height, width) that `rles` (``{label: RLE}``,
    binary COCO RLEs of that size) describe, `background` where none covers
    a pixel; its stream instead with ``as_stream=True`` (version 1 for
    one-byte labels, version 2 for wider ones). The counts of an RLE may be
    compressed (bytes or str, as ``to_rles`` and COCO files give them) or
    uncompressed (a list of run lengths, as COCO files hold for ``iscrowd``
    annotations). The mask is painted from the runs, without a full-frame
    raster per label.

    The mask is of `dtype`, which must hold every label and the background;
    None takes the narrowest of uint8, uint16, uint32 and uint64 that does
    (so labels up to 255 give the uint8 mask they always gave).

    RLEs that share a pixel are refused with ValueError naming two of their
    labels, unless `order` names every label: they are then painted in that
    order, later ones over earlier ones. An RLE whose runs do not cover
    exactly height x width pixels is refused with ValueError, counts that
    are neither compressed nor a list of integers with TypeError.

    >>> import numpy as np, pyrundle.coco
    >>> crowd = {"size": [2, 3], "counts": [1, 2, 3]}  # uncompressed counts
    >>> pyrundle.coco.from_rles({5: crowd}, (2, 3))
    array([[0, 5, 0],
           [5, 0, 0]], dtype=uint8)
    """
    height, width = shape
    labels = _painting_order(rles, order)
    dtype = mask_dtype([int(label) for label in labels] + [background], dtype)
    runs = []
    for label in labels:
        rle = rles[label]
        if [int(extent) for extent in rle["size"]] != [height, width]:
            raise ValueError(f"the RLE of label {label} has size {list(rle['size'])}, "
                             f"not {[height, width]}")
        runs.append(_inside_runs(_rle_lengths(rle, label, height * width)))
    if order is None:
        _refuse_overlap(runs, labels)
    # The runs are column-major: they are painted into the transposed
    # raster's rows, one slice each, later labels over earlier ones.
    columns = np.full(height * width, background, dtype=dtype)
    for label, (starts, ends) in zip(labels, runs):
        value = dtype.type(label)
        for start, end in zip(starts.tolist(), ends.tolist()):
            columns[start:end] = value
    mask = np.ascontiguousarray(columns.reshape(width, height).T)
    return pyrundle.encode(mask) if as_stream else mask
