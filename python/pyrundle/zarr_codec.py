"""A zarr-python 3 array-to-bytes codec ("rundle") for integer label arrays.

It takes the place of the default "bytes" codec in a Zarr format 3 array's
codec pipeline; byte compressors such as zstd may follow it. Registered
under the ``zarr.codecs`` entry point, through which zarr finds it by name.
Chunks of any dimensions are stored as masks in C order, as Zarr format 3
lays out a chunk's bytes whatever memory order the array is given at run
time; zarr copies decoded chunks into the array's own layout (see
pyrundle.chunks). The array's data type decides the stream: one-byte types
(uint8, int8, bool) make version-1 streams, wider integer types (uint16 to
int64) version-2 streams with their checksum, unless the configuration's
``version`` asks for one (3: entropy-coded, the smallest streams).

>>> import numpy as np, zarr
>>> from pyrundle.zarr_codec import RundleCodec
>>> store = zarr.storage.MemoryStore()
>>> labels = zarr.create_array(store, shape=(4, 64, 64), chunks=(2, 64, 64), dtype="uint8",
...                            serializer=RundleCodec(), compressors=None)
>>> labels[:] = 3
>>> int(labels[1, 5, 5])
3
"""

from __future__ import annotations

import asyncio
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec

import pyrundle
from pyrundle.arguments import stream_version
from pyrundle.chunks import as_chunk_dtype, as_mask, check_chunk_dtype
from pyrundle.labels import encode_mask

__all__ = ["RundleCodec"]

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.common import JSON

CODEC_NAME = "rundle"


def numpy_dtype(dtype: Any) -> np.dtype[Any]:
    """The NumPy form of a zarr data type (its type moved between zarr 3
    releases: a NumPy dtype in early ones, a data type object later)."""
    if hasattr(dtype, "to_native_dtype"):
        native: np.dtype[Any] = dtype.to_native_dtype()
        return native
    given: np.dtype[Any] = np.dtype(dtype)
    return given


@dataclass(frozen=True)
class RundleCodec(ArrayBytesCodec):
    """Run-length coding of integer label chunks against the row above.

    ``version`` is the stream version chunks are written in: None (the
    default) picks it by the data type, 3 writes the smallest streams.
    Decoding reads every version whatever the configuration; metadata
    without a configuration (as every earlier one) is the default."""

    version: int | None = None
    is_fixed_size = False

    def __post_init__(self) -> None:
        stream_version(self.version)

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        if data.get("name") != CODEC_NAME:
            raise ValueError(f"not a rundle codec configuration: {data}")
        configuration = data.get("configuration") or {}
        if not isinstance(configuration, dict) or set(configuration) - {"version"}:
            raise ValueError(f"not a rundle codec configuration: {data}")
        return cls(version=stream_version(configuration.get("version")))

    def to_dict(self) -> dict[str, JSON]:
        if self.version is None:
            return {"name": CODEC_NAME}
        return {"name": CODEC_NAME, "configuration": {"version": self.version}}

    # The type of `chunk_grid` moved between zarr 3 releases too; only the
    # data type's NumPy form is checked here.
    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        native = numpy_dtype(dtype)
        check_chunk_dtype(native)
        if self.version == 1 and native.itemsize != 1:
            raise ValueError(f"version-1 streams hold one-byte labels only; a {native} array "
                             "needs version 2 or 3")

    # The synchronous hooks do the work; the asynchronous ones run them on
    # asyncio's thread pool, as zarr's own codecs do, so the chunks of one
    # read or write are decoded and encoded on several threads (the native
    # code releases the interpreter lock).
    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        # A stream of a few bytes may ask for gigabytes: no more than the
        # chunk's pixels are allocated, whatever the store holds.
        mask = pyrundle.decode(chunk_bytes.as_numpy_array(),
                               max_pixels=math.prod(chunk_spec.shape))
        chunk = as_chunk_dtype(mask, numpy_dtype(chunk_spec.dtype)).reshape(chunk_spec.shape)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(chunk)

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer:
        mask = as_mask(chunk_array.as_numpy_array())
        stream = encode_mask(mask, self.version, None)
        return chunk_spec.prototype.buffer.from_bytes(stream)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("rundle streams vary in size with their content")

