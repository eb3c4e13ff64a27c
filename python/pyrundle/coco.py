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
from typing import TYPE_CHECKING, Any, Literal, TypedDict, overload

import numpy as np
from pycocotools import mask as coco_mask

import pyrundle

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt


class RLE(TypedDict):
    """A COCO run-length encoding: [height, width] and the compressed
    column-major run counts."""

    size: list[int]
    counts: bytes


def mask_and_labels(data_or_mask: Buffer) -> tuple[npt.NDArray[np.uint8], list[int]]:
    """The mask and the labels of its pixels: a buffer of one dimension (or
    none) is decoded as a stream; one of more is a mask, which must have two
    dimensions and one-byte elements (read as uint8)."""
    if memoryview(data_or_mask).ndim < 2:
        # The labels of the pixels, not of the symbol table: a table may
        # list a value that no pixel has.
        mask = pyrundle.decode(data_or_mask)
    else:
        mask = np.asarray(data_or_mask)
        if mask.ndim != 2:
            raise ValueError(f"a mask must have two dimensions, got shape {mask.shape}")
        if mask.dtype.itemsize != 1:
            raise TypeError(f"a mask must hold one-byte elements, got {mask.dtype}")
        mask = mask.view(np.uint8)
    counts = np.bincount(mask.ravel(), minlength=256)
    return mask, [int(label) for label in np.flatnonzero(counts)]


def to_rles(data_or_mask: Buffer, *, background: int | None = 0) -> dict[int, RLE]:
    """``{label: RLE}``: one binary COCO RLE for each label of a 2-D mask or
    a stream, except `background` (None keeps every label). The RLEs are
    pycocotools' own, so ``pycocotools.mask.area``, ``toBbox`` and
    ``decode`` take them as they are."""
    mask, present = mask_and_labels(data_or_mask)
    fortran = np.empty(mask.shape, dtype=np.uint8, order="F")
    rles: dict[int, RLE] = {}
    for label in present:
        if label == background:
            continue
        np.equal(mask, label, out=fortran, casting="unsafe")
        rle = coco_mask.encode(fortran)
        rles[label] = {"size": [int(extent) for extent in rle["size"]], "counts": rle["counts"]}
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
        if isinstance(label, bool) or not isinstance(label, (int, np.integer)) \
                or not 0 <= label <= 255:
            raise ValueError(f"labels must be integers from 0 to 255, got {label!r}")
    return labels


@overload
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None,
              as_stream: Literal[False] = False) -> npt.NDArray[np.uint8]: ...
@overload
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None, as_stream: Literal[True]) -> bytes: ...
def from_rles(rles: Mapping[int, Any], shape: tuple[int, int], background: int = 0, *,
              order: Iterable[int] | None = None,
              as_stream: bool = False) -> npt.NDArray[np.uint8] | bytes:
    """The label mask of shape (height, width) that `rles` (``{label: RLE}``,
    binary COCO RLEs of that size) describe, `background` where none covers
    a pixel; its stream instead with ``as_stream=True``.

    RLEs that share a pixel are refused with ValueError naming two of their
    labels, unless `order` names every label: they are then painted in that
    order, later ones over earlier ones. An RLE whose runs do not cover
    exactly height x width pixels is refused with ValueError, counts that
    are not compressed (bytes or str) with TypeError."""
    height, width = shape
    labels = painting_order(rles, order)
    mask = np.full((height, width), background, dtype=np.uint8)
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
