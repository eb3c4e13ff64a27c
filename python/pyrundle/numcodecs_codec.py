"""A numcodecs codec ("rundle") for uint8 chunks, for Zarr format 2 arrays
and anything else that takes numcodecs codecs. Registered under the
``numcodecs.codecs`` entry point, so ``numcodecs.get_codec({"id": "rundle"})``
finds it. Chunks of any dimensions are stored as masks (see
pyrundle.chunks); a byte compressor such as zstd may follow.

Like the filters numcodecs ships, the codec works on the chunk's bytes in
memory order: a chunk in Fortran order is stored as its bytes lie, and
decoding gives those bytes back, into ``out`` in its own order (C or
Fortran) when ``out`` is given.

>>> import numpy as np
>>> from pyrundle.numcodecs_codec import Rundle
>>> chunk = np.zeros((2, 16, 16), dtype=np.uint8); chunk[:, 4:9, 3:7] = 5
>>> codec = Rundle()
>>> stream = codec.encode(chunk)
>>> bool((codec.decode(stream).reshape(chunk.shape) == chunk).all())
True
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ensure_ndarray_like, ndarray_copy

import pyrundle
from pyrundle.chunks import as_mask


def in_place_target(out: Any, shape: tuple[int, int]) -> Any:
    """`out` seen as a mask of `shape` over its own memory, when it is a
    C-contiguous, writable uint8 NumPy array of as many elements; None
    otherwise."""
    fits = (isinstance(out, np.ndarray) and out.dtype == np.uint8 and out.flags.c_contiguous
            and out.flags.writeable and out.size == shape[0] * shape[1])
    return out.reshape(shape) if fits else None


class Rundle(Codec):  # type: ignore[misc]
    """Run-length coding of uint8 label chunks against the row above."""

    codec_id = "rundle"

    def encode(self, buf: Any) -> bytes:
        return pyrundle.encode(as_mask(ensure_ndarray_like(buf), memory_order=True))

    def decode(self, buf: Any, out: Any = None) -> Any:
        """The chunk's bytes as a 2-D mask (callers reshape it to the
        chunk's shape in the chunk's order), or written into `out` when
        given: straight into its memory when it is a C-contiguous, writable
        uint8 array of as many elements, otherwise laid into `out` in its
        own memory order."""
        stream = ensure_contiguous_ndarray(buf)
        if out is None:
            return pyrundle.decode(stream)
        target = in_place_target(out, pyrundle.info_buffer(stream)["shape"])
        if target is not None:
            pyrundle.decode(stream, out=target)
            return out
        # No more pixels are allocated than `out` has bytes to take.
        mask = pyrundle.decode(stream, max_pixels=ensure_ndarray_like(out).nbytes)
        return ndarray_copy(mask.reshape(-1), out)
