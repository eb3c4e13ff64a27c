"""Chunks of any number of dimensions as rundle masks. Dimensions of length
1 are left out; of the others, the last is the width and all leading ones
are rows. A chunk of shape (a, b, h, w) is stored as a mask of a*b*h rows
and w columns, one of shape (1, h, w) as an h x w mask, a 1-D chunk of n
elements as one row of n, a 0-D chunk as one pixel. Chunks of every integer
label type (``LABEL_DTYPES``: uint8 to uint64, int8 to int64, bool) are
taken, in either byte order; other dtypes are refused with MaskTypeError."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from pyrundle.labels import LABEL_DTYPES, MaskTypeError, label_type_code

if TYPE_CHECKING:
    import numpy.typing as npt


def check_chunk_dtype(dtype: np.dtype[Any]) -> None:
    """Raises TypeError (MaskTypeError, as ``pyrundle.encode`` raises) for
    a dtype the codecs cannot store."""
    if label_type_code(dtype) is None:
        raise MaskTypeError(f"the rundle codec stores integer label chunks ({LABEL_DTYPES}) only, "
                        f"got {dtype}")


def as_mask(chunk: Any, *, memory_order: bool = False) -> npt.NDArray[Any]:
    """The chunk as a 2-D mask of its dtype, without copying when it is
    contiguous.

    By default the chunk is taken in C order, whatever its layout. With
    `memory_order`, a chunk laid out in Fortran order is taken as its bytes
    lie in memory, that is with its dimensions reversed, so that the mask's
    bytes are the chunk's bytes (as numcodecs filters take a chunk: in the
    order 'A' of NumPy). Raises TypeError for a dtype that is not a label
    type."""
    array = np.asarray(chunk)
    check_chunk_dtype(array.dtype)
    if memory_order and array.flags.f_contiguous and not array.flags.c_contiguous:
        array = array.T
    dimensions = [length for length in array.shape if length != 1] or [1]
    rows = math.prod(dimensions[:-1])
    return np.ascontiguousarray(array).reshape(rows, dimensions[-1])


def as_chunk_dtype(mask: npt.NDArray[Any], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    """A decoded mask as the chunk's `dtype`: the bytes of a one-byte mask
    (version-1 streams decode as uint8) or the values in the other byte
    order; a stream of another label type is refused with ValueError."""
    if mask.dtype == dtype:
        return mask
    if mask.dtype.itemsize == 1 and label_type_code(dtype) is not None and dtype.itemsize == 1:
        return mask.view(dtype)
    if mask.dtype == dtype.newbyteorder("="):
        return mask.astype(dtype)
    raise ValueError(f"the stored chunk holds {mask.dtype} labels, not the array's {dtype}")
