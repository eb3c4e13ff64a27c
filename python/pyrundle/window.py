"""Windows of a mask from its stream: rows and columns, as labels or as
whether each pixel holds one of a set of labels (``decode``'s ``columns``
and ``labels``), with one row of working memory: only the window's
columns are written, and the rows above the window from the stretch it
starts in are read, not written."""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from pyrundle import _native
from pyrundle.arguments import reading, require_buffer, type_name

if TYPE_CHECKING:
    import numpy.typing as npt

    from _pyrundle import _Buffer as Buffer


def decode_window(stream: Buffer, *, out: npt.NDArray[Any] | None = None,
                  rows: slice | None = None, columns: slice | None = None,
                  labels: Iterable[int] | None = None, max_pixels: int | None = None,
                  threads: int | None = None) -> npt.NDArray[Any]:
    """Rows and columns of the stream's mask (slices with step 1, None for
    all): its labels, or with `labels` a bool array of whether each pixel's
    label is one of them. As ``decode`` otherwise.

    >>> import numpy as np, pyrundle
    >>> mask = np.zeros((4, 6), np.uint16); mask[1:3, 2:5] = 7; mask[2, 4] = 9
    >>> stream = pyrundle.encode(mask)
    >>> box = pyrundle.boxes(stream)[7]
    >>> pyrundle.decode(stream, rows=slice(box.y, box.y + box.h),
    ...                 columns=slice(box.x, box.x + box.w), labels=[7]).astype(int)
    array([[1, 1, 1],
           [1, 1, 0]])
    """
    require_buffer("buffer", stream)
    if labels is not None and (isinstance(labels, (str, bytes)) or
                               not isinstance(labels, Iterable)):
        raise TypeError(f"labels must be an iterable of labels, got {type_name(labels)}")
    selected = None if labels is None else [int(label) for label in labels]
    return reading("buffer", stream, lambda: _native.decode_window(
        stream, out, rows, columns, selected, max_pixels, threads))
