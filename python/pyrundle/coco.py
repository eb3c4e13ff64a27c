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

import warnings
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

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt


class RLE(TypedDict):
    """A COCO run-length encoding: [height, width] and the compressed
    column-major run counts."""

    size: list[int]
    counts: bytes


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


def to_rles(data_or_mask: Buffer, *, background: int | None = 0) -> dict[int, RLE]:
    """``{label: RLE}``, ascending by label: one binary COCO RLE for each
    label of a 2-D mask or a stream (of any label type), except
    `background` (None keeps every label). The RLEs are pycocotools' own, so
    ``pycocotools.mask.area``, ``toBbox`` and ``decode`` take them as they
    are. The mask is read once, as runs, whatever the number of labels."""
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
            rles[label] = rle_of_runs(starts[runs], ends[runs], (height, width))
    return rles


def run_lengths(counts: bytes | str) -> list[int]:
    """The run lengths of compressed COCO counts, read as pycocotools reads
    them: each length in 5-bit groups, lowest first, one character
    (48 + group) each, with 32 added to every group but the last, whose bit
    16 is the sign; from the third length on, each is stored as the
    difference from the one two before."""
    text = counts.encode() if isinstance(counts, str) else bytes(counts)
    lengths: list[int] = []
    value = shift = 0
    for character in text:
        group = character - 48
        if not 0 <= group < 64:
            raise ValueError(f"{chr(character)!r} is not a character of compressed counts")
        value |= (group & 0x1F) << shift
        shift += 5
        if group & 0x20:
            continue
        if group & 0x10:
            value -= 1 << shift
        lengths.append(value + (lengths[-2] if len(lengths) > 2 else 0))
        value = shift = 0
    if shift:
        raise ValueError("the compressed counts end inside a run length")
    return lengths


def check_runs(rle: Mapping[str, Any], label: int, pixels: int) -> None:
    """Refuses an RLE whose runs do not cover its `pixels` pixels exactly:
    pycocotools leaves the pixels past shorter runs as they happen to lie in
    memory, and reads past the end of counts that stop inside a length."""
    if not isinstance(rle["counts"], (bytes, str)):
        raise TypeError(f"the RLE of label {label} has counts of type "
                        f"{type(rle['counts']).__name__}, not compressed counts (bytes or str)")
    try:
        lengths = run_lengths(rle["counts"])
    except ValueError as error:
        raise ValueError(f"the RLE of label {label} is broken: {error}") from None
    if min(lengths, default=0) < 0 or sum(lengths) != pixels:
        raise ValueError(f"the runs of the RLE of label {label} cover {sum(lengths)} pixels "
                         f"(or have a negative length), not {pixels}")


def decode_rle(rle: Mapping[str, Any]) -> npt.NDArray[np.bool_]:
    """The pixels of a binary RLE, through pycocotools. Its decoder hands
    NumPy 2 an __array__ without the copy keyword, which NumPy warns about
    although the result is right; that one warning is silenced here."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "__array__ implementation doesn't accept a copy",
                                DeprecationWarning)
        pixels: npt.NDArray[np.bool_] = coco_mask.decode(rle).astype(bool)
    return pixels


def painting_order(rles: Mapping[int, Any], order: Iterable[int] | None) -> list[int]:
    labels = list(rles) if order is None else list(order)
    if sorted(labels) != sorted(rles):
        raise ValueError(f"order must name every label of the RLEs once, got {labels} for "
                         f"{sorted(rles)}")
    for label in labels:
        if isinstance(label, bool) or not isinstance(label, (int, np.integer)):
            raise ValueError(f"labels must be integers, got {label!r}")
    return labels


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
    one-byte labels, version 2 for wider ones).

    The mask is of `dtype`, which must hold every label and the background;
    None takes the narrowest of uint8, uint16, uint32 and uint64 that does
    (so labels up to 255 give the uint8 mask they always gave).

    RLEs that share a pixel are refused with ValueError naming two of their
    labels, unless `order` names every label: they are then painted in that
    order, later ones over earlier ones. An RLE whose runs do not cover
    exactly height x width pixels is refused with ValueError, counts that
    are not compressed (bytes or str) with TypeError."""
    height, width = shape
    labels = painting_order(rles, order)
    mask = np.full((height, width), background,
                   dtype=mask_dtype([int(label) for label in labels] + [background], dtype))
    covered = np.zeros((height, width), dtype=bool) if order is None else None
    for label in labels:
        rle = rles[label]
        if [int(extent) for extent in rle["size"]] != [height, width]:
            raise ValueError(f"the RLE of label {label} has size {list(rle['size'])}, "
                             f"not {[height, width]}")
        check_runs(rle, label, height * width)
        pixels = decode_rle(rle)
        if covered is not None:
            clash = pixels & covered
            if clash.any():
                other = int(mask[clash][0])
                raise ValueError(f"the RLEs of labels {other} and {label} overlap at "
                                 f"{int(clash.sum())} pixels; pass order= to paint them "
                                 "one over another")
            covered |= pixels
        mask[pixels] = label
    return pyrundle.encode(mask) if as_stream else mask
