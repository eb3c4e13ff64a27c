"""Decoding into arrays the caller owns, and decoding a range of rows.

Both check the caller's array against the stream before a byte is written:
a NumPy array of the stream's dtype, C-contiguous, writable, of exactly the
shape that will be decoded (``TypeError`` for another type or dtype, ``ValueError``
otherwise). A range of rows is decoded with working memory of one row: the
rows above it are rebuilt in place in one row buffer, from the last key row
at or above the range in a version-2 stream that has key rows (the records
before that key row are not read; the checksum, checked first, is what
vouches for them and for the index entry the decoding starts from), and the
rows below it are not read (so a fault there is not reported).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from pyrundle import _native

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt


def require_array(out: Any) -> npt.NDArray[Any]:
    """`out` itself when it is a NumPy array; TypeError otherwise."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array, got {type(out).__name__}")
    return out


def row_range(rows: slice, height: int) -> tuple[int, int]:
    """The first row and the end of a slice of rows, clipped to the mask as
    NumPy clips slices; steps other than 1 are refused."""
    if not isinstance(rows, slice):
        raise TypeError(f"rows must be a slice, got {type(rows).__name__}")
    first, stop, step = rows.indices(height)
    if step != 1:
        raise ValueError(f"rows must be a slice with step 1, got step {step}")
    return first, max(first, stop)


def decode_into(buffer: Buffer, out: Any = None, rows: slice | None = None,
                threads: int = 1) -> npt.NDArray[Any]:
    """Decodes the whole stream, or the rows `rows`, into `out` (for rows a
    new array when None) on up to `threads` threads, and returns the
    array."""
    if rows is None:
        return _native.decode_into(buffer, require_array(out), threads)
    height = _native.header_info(buffer, memoryview(buffer).nbytes)["shape"][0]
    first, stop = row_range(rows, height)
    target = None if out is None else require_array(out)
    return _native.decode_rows_into(buffer, first, stop, target, threads)
