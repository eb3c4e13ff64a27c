"""Chunks of any number of dimensions as rundle masks. Dimensions of length
1 are left out; of the others, the last is the width and all leading ones
are rows. A chunk of shape (a, b, h, w) is stored as a mask of a*b*h rows
and w columns, one of shape (1, h, w) as an h x w mask, a 1-D chunk of n
elements as one row of n, a 0-D chunk as one pixel. Only one-byte unsigned
data (uint8) is taken."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt


def as_mask(chunk: Any, *, memory_order: bool = False) -> npt.NDArray[np.uint8]:
    """The chunk as a 2-D uint8 mask, without copying when it is contiguous.

    By default the chunk is taken in C order, whatever its layout. With
    `memory_order`, a chunk laid out in Fortran order is taken as its bytes
    lie in memory, that is with its dimensions reversed, so that the mask's
    bytes are the chunk's bytes (as numcodecs filters take a chunk: in the
    order 'A' of NumPy). Raises TypeError for any dtype but uint8."""
    array = np.asarray(chunk)
    if array.dtype != np.uint8:
        raise TypeError(f"the rundle codec stores uint8 chunks only, got {array.dtype}")
    if memory_order and array.flags.f_contiguous and not array.flags.c_contiguous:
        array = array.T
    dimensions = [length for length in array.shape if length != 1] or [1]
    rows = math.prod(dimensions[:-1])
    return np.ascontiguousarray(array).reshape(rows, dimensions[-1])
