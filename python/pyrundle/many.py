"""Encoding and decoding many masks at once on a thread pool.

The native calls release the interpreter lock while they read or write
pixels, so a pool of the standard library's threads keeps every core busy.
An error names the index of the first failing item in input order.
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, TypeVar, cast, overload

import numpy as np

from pyrundle import _native
from pyrundle.arguments import is_buffer, pixel_limit, reading, require_array, thread_count
from pyrundle.labels import MaskTypeError, encode_mask, label_type_code, stream_label_type

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt

Item = TypeVar("Item")
Result = TypeVar("Result")


def available_cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def worker_count(threads: int | None, items: int) -> int:
    """How many threads work on `items` items: `threads` (any integer, a
    NumPy one too, but not a bool; None: every core), at most one per item."""
    return max(1, min(thread_count(threads, available_cores()), items))


def naming_index(index: int, error: Exception) -> Exception:
    """The error again, its message led by the item's index."""
    kind: type[Exception] = (MaskTypeError if isinstance(error, MaskTypeError) else
                             TypeError if isinstance(error, TypeError) else ValueError)
    return kind(f"item {index}: {error}")


def map_items(function: Callable[[Item], Result], items: Sequence[Item],
              threads: int | None) -> list[Result]:
    """function(item) for every item, in order, on up to `threads` threads.

    Each worker claims the next unclaimed index until none is left, so a
    call costs one task per worker rather than one per item. After a
    failure no new item is claimed; the failure of the lowest index is
    raised, naming that index (every lower index was claimed before it)."""
    count = len(items)
    workers = worker_count(threads, count)
    results: list[Result | None] = [None] * count
    failures: dict[int, Exception] = {}
    claims = itertools.count()  # next() is atomic under the interpreter lock

    def work() -> None:
        for index in claims:
            if index >= count or failures:
                return
            try:
                results[index] = function(items[index])
            except Exception as error:
                failures[index] = error
                return

    if workers == 1:
        work()
    else:
        with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="pyrundle") as pool:
            for task in [pool.submit(work) for _ in range(workers)]:
                task.result()
    if failures:
        index = min(failures)
        error = failures[index]
        if isinstance(error, (ValueError, TypeError)):
            raise naming_index(index, error) from error
        error.add_note(f"while working on item {index}")
        raise error
    return cast("list[Result]", results)


def owned_masks(masks: Iterable[Any]) -> Sequence[Any]:
    """The masks as a sequence. A list or tuple is used as it is; any other
    iterable may hand out one buffer again and again (as data loaders do),
    so what it hands out is copied before the next item is asked for, and
    each mask is the one a loop over it would see."""
    if isinstance(masks, (list, tuple)):
        return masks
    return [np.array(mask) if isinstance(mask, np.ndarray) or is_buffer(mask) and
            not isinstance(mask, bytes) else mask for mask in masks]


def owned_streams(streams: Iterable[Any]) -> Sequence[Any]:
    """The streams as a sequence, copied from an iterable that is not a list
    or tuple as ``owned_masks`` copies masks."""
    if isinstance(streams, (list, tuple)):
        return streams
    return [bytes(memoryview(stream)) if is_buffer(stream) and not isinstance(stream, bytes)
            else stream for stream in streams]


def header_of(stream: Any) -> dict[str, Any]:
    """The stream's header, after its version's acceptance checks."""
    if not is_buffer(stream):
        raise TypeError(f"stream must be a bytes-like object, got {type(stream).__name__}")
    return _native.header_info(stream, memoryview(stream).nbytes)


def encode_many(masks: Iterable[Buffer], *, threads: int | None = None,
                version: int | None = None, key_row_interval: int | None = None) -> list[bytes]:
    """Encode many 2-D masks on a thread pool; each stream is byte for byte
    what ``encode`` makes of its mask with the same ``version`` and
    ``key_row_interval``.

    The masks are read in place with the interpreter lock released: a mask
    that another thread changes during the call gives a stream of some
    mixture of its states, never a crash. `threads` defaults to the cores
    this process may use.

    >>> import numpy as np, pyrundle
    >>> masks = [np.full((4, 4), value, dtype=np.uint16) for value in range(3)]
    >>> pyrundle.encode_many(masks) == [pyrundle.encode(mask) for mask in masks]
    True
    """
    worker_count(threads, 1)  # threads checked before any mask is taken
    return map_items(lambda mask: encode_mask(mask, version, key_row_interval),
                     owned_masks(masks), threads)


@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: None = None, max_pixels: int | None = None) -> list[npt.NDArray[Any]]: ...
@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any], max_pixels: int | None = None) -> npt.NDArray[Any]: ...
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any] | None = None, max_pixels: int | None = None
                ) -> list[npt.NDArray[Any]] | npt.NDArray[Any]:
    """Decode many streams of either version on a thread pool: a list of new
    arrays, each of its stream's dtype, or, with `out`, every mask written
    into ``out[i]`` of one C-contiguous array of shape (len(streams), height,
    width) and of the dtype that all streams share; `out` is checked against
    every header (shape and dtype) before a byte is written, and returned (a
    fault in the records of a stream, met only while decoding, leaves `out`
    partly written). Version-2 checksums are checked before any pixel of
    their stream is written. A stack that shares memory with any of the
    streams is refused before a byte is written.

    ``max_pixels`` (default None: no limit) refuses, with ValueError naming
    the item and before any mask is allocated, a stream whose header asks
    for more pixels; set it for streams from outside.

    >>> import numpy as np, pyrundle
    >>> streams = [pyrundle.encode(np.full((2, 3), value, dtype=np.uint16)) for value in (1, 300)]
    >>> stack = pyrundle.decode_many(streams, out=np.empty((2, 2, 3), dtype=np.uint16))
    >>> stack[:, 0, 0].tolist()
    [1, 300]
    """
    limit = pixel_limit(max_pixels)
    worker_count(threads, 1)  # threads checked before any stream is taken
    items = owned_streams(streams)
    stack = None if out is None else require_array(out)
    headers = map_items(header_of, items, 1) if limit is not None or stack is not None else []
    if limit is not None:
        for index, header in enumerate(headers):
            height, width = header["shape"]
            if height * width > limit:
                raise ValueError(f"item {index}: the mask of {height} x {width} = "
                                 f"{height * width:,} pixels is larger than max_pixels "
                                 f"({limit:,})")
    if stack is None:
        masks: list[npt.NDArray[Any]] = map_items(
            lambda stream: reading("stream", stream, lambda: _native.decode(stream, threads=1)),
            items, threads)
        return masks
    for index, header in enumerate(headers):
        for key in ("shape", "dtype"):
            if header[key] != headers[0][key]:
                raise ValueError(f"item {index}: a mask of {key} {header[key]} cannot share out "
                                 f"with item 0 of {key} {headers[0][key]}")
    if not headers:  # no header gives the shape: any (0, height, width) fits
        if stack.ndim != 3:
            raise ValueError(f"out must have the shape (0, height, width), got {stack.shape}")
        # Any label dtype fits too; another is refused as a uint8 array would be.
        _native.check_output(stack, [0, *stack.shape[1:]], label_type_code(stack.dtype) or 1)
        return stack
    _native.check_output(stack, [len(items), *headers[0]["shape"]],
                         stream_label_type(headers[0]["dtype"]))
    for index, stream in enumerate(items):
        if np.may_share_memory(stack, np.asarray(memoryview(stream))):
            raise ValueError(f"item {index}: out must not share memory with any stream")
    map_items(lambda index: _native.decode(items[index], stack[index], threads=1),
              range(len(items)), threads)
    return stack
