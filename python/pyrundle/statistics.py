"""Labels, areas and boxes of a mask straight from its stream.

``labels`` reads only the header and the symbol table. ``areas`` and
``boxes`` read the runs with working memory of one row and the table: a run
adds its pixels times the rows down to where they are overwritten, and the
box of a label grows by each of its runs; the raster is never built. Every
one of them refuses a broken stream with ``ValueError``, as ``decode`` does
(a version-2 stream's checksum included). Labels are Python ints, ascending
by value (negative labels of signed streams first), whatever the stream's
label type.

Memory: a working row as wide as the header says (its pixels in versions 1
and 2, up to 18 bytes per column in version 3: the runs of the row and of
the row above) and the symbol table, which holds at most one label per
pixel: 8 bytes a label for ``labels``; for the others a tally of 48 bytes a
label in versions 1 and 2 and 32 in version 3 (table included), and 32
bytes for each label found; besides the Python objects returned. A few
bytes can ask for gigabytes, so ``labels``, ``areas``, ``boxes`` and
``summaries`` take ``max_pixels`` (default None: no limit), which refuses
with ValueError, before the table or the row is read, a stream whose header
asks for a larger mask. Set it for streams from outside.

Each takes the stream as any bytes-like object, or the name of a file
holding it (str or os.PathLike), which is read whole; a file's errors are
those of ``read`` (FileReadError, StreamReadError naming the file).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Callable, NamedTuple, TypeVar, Union

from pyrundle import _native
from pyrundle.arguments import reading
from pyrundle.files import StreamReadError, file_name, open_for_reading, read_bytes

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

#: A stream, or the name of a file holding one.
Source = Union["Buffer", str, "os.PathLike[str]", "os.PathLike[bytes]"]

Result = TypeVar("Result")


def _from_source(data: Source, call: Callable[[Buffer], Result]) -> Result:
    """call(stream) on the stream `data` is, or that the file `data` names
    holds; a refusal of a file's stream names the file."""
    if not isinstance(data, (str, os.PathLike)):
        return reading("data", data, lambda: call(data))
    name = file_name(data)
    with open_for_reading(name) as handle:
        stream = read_bytes(handle, name)
    try:
        return reading("data", stream, lambda: call(stream))
    except ValueError as error:
        raise StreamReadError(name, str(error)) from None


class Box(NamedTuple):
    """The smallest box holding a label's pixels: left column, top row,
    width and height in pixels (the (x, y, w, h) of COCO annotations)."""

    x: int
    y: int
    w: int
    h: int


class LabelSummary(NamedTuple):
    """One label of a mask: its value, pixel count and box."""

    label: int
    area: int
    box: Box


def labels(data: Source, *, max_pixels: int | None = None) -> list[int]:
    """The label values of a stream, ascending, from its header and symbol
    table only (no pixel is decoded); a stream of more than `max_pixels`
    pixels is refused (None: no limit), before its table is read.

    A table holds at most one label per pixel, so the limit bounds the
    memory: about 8 bytes per label while the table is read, plus the
    returned list (a Python int per label). A version-3 table codes a
    long run of consecutive labels in a few bits, so a stream of kilobytes
    can hold millions of labels: give a limit for streams from elsewhere.

    >>> import numpy as np, pyrundle
    >>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
    >>> pyrundle.labels(pyrundle.encode(mask))
    [0, 7]
    >>> pyrundle.labels(pyrundle.encode(np.array([[-5, 70000]], dtype=np.int32)))
    [-5, 70000]
    """
    return _from_source(data, lambda stream: _native.labels(stream, max_pixels))


def summaries(data: Source, *, max_pixels: int | None = None) -> list[LabelSummary]:
    """Area and box of every label with pixels, ascending by label, in one
    pass over the runs; a stream of more than `max_pixels` pixels is
    refused (None: no limit).

    >>> import numpy as np, pyrundle
    >>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
    >>> for summary in pyrundle.summaries(pyrundle.encode(mask)):
    ...     print(summary.label, summary.area, tuple(summary.box))
    0 18 (0, 0, 6, 4)
    7 6 (2, 1, 3, 2)
    """
    return [LabelSummary(label, area, Box(x, y, w, h))
            for label, area, x, y, w, h in _from_source(
                data, lambda stream: _native.label_summaries(stream, max_pixels))]


def areas(data: Source, *, max_pixels: int | None = None) -> dict[int, int]:
    """``{label: pixel count}`` for every label of a stream, from its runs.

    >>> import numpy as np, pyrundle
    >>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
    >>> pyrundle.areas(pyrundle.encode(mask))
    {0: 18, 7: 6}
    """
    return {summary.label: summary.area for summary in summaries(data, max_pixels=max_pixels)}


def boxes(data: Source, *, max_pixels: int | None = None) -> dict[int, Box]:
    """``{label: (x, y, w, h)}`` for every label of a stream, from its runs:
    the left column, top row, width and height of the smallest box holding
    the label's pixels.

    >>> import numpy as np, pyrundle
    >>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
    >>> pyrundle.boxes(pyrundle.encode(mask))[7]
    Box(x=2, y=1, w=3, h=2)
    """
    return {summary.label: summary.box for summary in summaries(data, max_pixels=max_pixels)}
