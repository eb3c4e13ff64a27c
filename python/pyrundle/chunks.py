"""Chunks of any number of dimensions as rundle masks: all leading
dimensions are rows. A chunk of shape (a, b, h, w) is stored as a mask of
a*b*h rows and w columns; a 1-D chunk of n elements as one row of n; a 0-D
chunk as one pixel. Only one-byte unsigned data (uint8) is taken."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt


def as_mask(chunk: Any) -> npt.NDArray[np.uint8]:
    """The chunk as a 2-D uint8 mask, without copying when it is contiguous.
    Raises TypeError for any dtype but uint8."""
    array = np.asarray(chunk)
    if array.dtype != np.uint8:
        raise TypeError(f"the rundle codec stores uint8 chunks only, got {array.dtype}")
    if array.ndim == 0:
        return array.reshape(1, 1)
    width = array.shape[-1]
    rows = math.prod(array.shape[:-1])
    return np.ascontiguousarray(array).reshape(rows, width)
