"""A numcodecs codec ("rundle") for integer label chunks, for Zarr format 2
arrays and anything else that takes numcodecs codecs. Registered under the
``numcodecs.codecs`` entry point, so ``numcodecs.get_codec({"id": "rundle"})``
finds it. Chunks of any dimensions are stored as masks (see
pyrundle.chunks); a byte compressor such as zstd may follow. The chunk's
dtype decides the stream: one-byte chunks (uint8, int8, bool, and bytes)
become version-1 streams, which decode as uint8; wider ones (uint16 to
int64) become version-2 streams, which decode to their dtype. With
``Rundle(version=3)`` every chunk becomes an entropy-coded version-3 stream
(decoding to its dtype), the smallest.

Like the filters numcodecs ships, the codec works on the chunk's bytes in
memory order: a chunk in Fortran order is stored as its bytes lie, and
decoding gives those bytes back as a flat array, which the caller reshapes
in the chunk's order (C or Fortran), or into ``out`` in its own order.

One convention of numcodecs differs: a decoded chunk has the stream's
dtype, and a version-1 stream holds bytes without saying which one-byte
type they were, so ``bool`` and ``int8`` chunks decode as ``uint8`` holding
the same bytes (``.view(chunk.dtype)`` gives the chunk back; Zarr reads
them as the array's dtype, and decoding into an ``out`` of the chunk's
dtype writes them as they were). Storing them otherwise would change the
bytes of every one-byte chunk already written. With ``version`` 2 or 3 in
the configuration, ``bool`` and ``int8`` chunks decode as themselves.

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
from pyrundle.arguments import stream_version
from pyrundle.chunks import as_mask
from pyrundle.labels import label_type_code

__all__ = ["Rundle"]


def in_place_target(out: Any, shape: tuple[int, int], dtype: np.dtype[Any]) -> Any:
    """`out` seen as a mask of `shape` over its own memory, when it is a
    C-contiguous, writable NumPy array of `dtype` (the stream's; for
    one-byte labels, any one-byte label dtype, whose bytes are written) and
    of as many elements; None otherwise."""
    if not (isinstance(out, np.ndarray) and out.flags.c_contiguous and out.flags.writeable
            and out.size == shape[0] * shape[1]):
        return None
    if out.dtype == dtype:
        return out.reshape(shape)
    if dtype.itemsize == 1 and label_type_code(out.dtype) is not None:
        return out.reshape(shape).view(dtype)
    return None


def in_native_byte_order(chunk: Any) -> Any:
    """The chunk, refused with TypeError when its labels are in the other
    byte order: a stream keeps values, not byte order, and Zarr format 2
    views a decoded chunk's bytes as the array's dtype, which would swap
    them."""
    if chunk.dtype.itemsize > 1 and not chunk.dtype.isnative:
        raise TypeError(f"the rundle codec stores labels in the machine's byte order, got "
                        f"{chunk.dtype.str}; use {chunk.dtype.newbyteorder('=').str}")
    return chunk


class Rundle(Codec):  # type: ignore[misc]
    """Run-length coding of integer label chunks against the row above.

    ``version`` is the stream version chunks are written in: None (the
    default) picks it by the chunk's dtype, 3 writes the smallest streams.
    Decoding reads every version whatever the configuration; a configuration
    without ``version`` (as every earlier one) is the default."""

    codec_id = "rundle"

    def __init__(self, version: int | None = None) -> None:
        self.version = stream_version(version)

    def get_config(self) -> dict[str, Any]:
        config: dict[str, Any] = {"id": self.codec_id}
        if self.version is not None:
            config["version"] = self.version
        return config

    def __repr__(self) -> str:
        return "Rundle()" if self.version is None else f"Rundle(version={self.version})"

    def encode(self, buf: Any) -> bytes:
        chunk = in_native_byte_order(ensure_ndarray_like(buf))
        return pyrundle.encode(as_mask(chunk, memory_order=True), version=self.version)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """The chunk as a flat array of the stream's dtype, in the memory
        order it was encoded from (callers reshape it to the chunk's shape
        in the chunk's order), or written into `out` when given: straight
        into its memory when it is a C-contiguous, writable array of the
        stream's dtype and as many elements, otherwise laid into `out` in
        its own memory order (as bytes, as numcodecs copies). An `out` of
        object dtype is refused with TypeError: it holds references, not
        labels."""
        stream = ensure_contiguous_ndarray(buf)
        if isinstance(out, np.ndarray) and out.dtype.hasobject:
            raise TypeError("the rundle codec cannot decode into an out of object dtype")
        if out is None:
            return pyrundle.decode(stream).reshape(-1)
        header = pyrundle.info_buffer(stream)
        target = in_place_target(out, header["shape"], np.dtype(header["dtype"]))
        if target is not None:
            pyrundle.decode(stream, out=target)
            return out
        # No more pixels are allocated than `out` has bytes to take.
        limit = ensure_ndarray_like(out).nbytes // np.dtype(header["dtype"]).itemsize
        mask = pyrundle.decode(stream, max_pixels=limit)
        return ndarray_copy(mask.reshape(-1), out)
