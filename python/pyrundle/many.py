"""Encoding and decoding many masks at once on a thread pool.

The native calls release the interpreter lock while they read or write
pixels, so a pool of the standard library's threads keeps every core busy.
An error names the index of the first failing item in input order.
"""

from __future__ import annotations

import itertools
import operator
import os
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, TypeVar, cast, overload

from pyrundle import _native
from pyrundle.labels import encode_mask, label_type_code, stream_label_type
from pyrundle.outputs import require_array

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
    if threads is None:
        return max(1, min(available_cores(), items))
    try:
        count = operator.index(threads)
    except TypeError:
        count = 0
    if isinstance(threads, bool) or count < 1:
        raise ValueError(f"threads must be a positive integer or None, got {threads!r}")
    return max(1, min(count, items))


def naming_index(index: int, error: Exception) -> Exception:
    """The error again, its message led by the item's index."""
    kind = TypeError if isinstance(error, TypeError) else ValueError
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
    return map_items(lambda mask: encode_mask(mask, version, key_row_interval, unlocked=True),
                     list(masks), threads)


@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: None = None) -> list[npt.NDArray[Any]]: ...
@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any]) -> npt.NDArray[Any]: ...
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any] | None = None
                ) -> list[npt.NDArray[Any]] | npt.NDArray[Any]:
    """Decode many streams of either version on a thread pool: a list of new
    arrays, each of its stream's dtype, or, with `out`, every mask written
    into ``out[i]`` of one C-contiguous array of shape (len(streams), height,
    width) and of the dtype that all streams share; `out` is checked against
    every header (shape and dtype) before a byte is written, and returned (a
    fault in the records of a stream, met only while decoding, leaves `out`
    partly written). Version-2 checksums are checked before any pixel of
    their stream is written.

    >>> import numpy as np, pyrundle
    >>> streams = [pyrundle.encode(np.full((2, 3), value, dtype=np.uint16)) for value in (1, 300)]
    >>> stack = pyrundle.decode_many(streams, out=np.empty((2, 2, 3), dtype=np.uint16))
    >>> stack[:, 0, 0].tolist()
    [1, 300]
    """
    items = list(streams)
    if out is None:
        masks: list[npt.NDArray[Any]] = map_items(lambda stream: _native.decode(stream, 1),
                                                  items, threads)
        return masks
    stack = require_array(out)
    headers = map_items(lambda stream: _native.header_info(stream, memoryview(stream).nbytes),
                        items, 1)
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
    map_items(lambda index: _native.decode_into(items[index], stack[index]),
              range(len(items)), threads)
    return stack
