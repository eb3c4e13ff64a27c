"""Encoding and decoding many masks at once on native threads.

The calling thread takes the items one at a time, converts and checks each
as ``encode`` or ``decode`` would, and hands it to native threads, which
encode or decode it with the interpreter lock released; once every item is
handed over, the calling thread releases the lock too and works beside
them. An error names the index of the first failing item in input order,
and no item after a failing one is started.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, NoReturn, TypeVar, overload

import numpy as np

from pyrundle import _native
from pyrundle.arguments import (is_buffer, pixel_limit, require_array, require_buffer,
                                thread_count)
from pyrundle.labels import MaskTypeError, label_array, label_type_code, stream_label_type

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

    import numpy.typing as npt

Result = TypeVar("Result")


def worker_count(threads: int | None, items: Iterable[Any]) -> int:
    """How many threads work on `items`: `threads` (any integer, a NumPy one
    too, but not a bool; None: every core), at most one per item of a list
    or tuple."""
    count = thread_count(threads)
    if isinstance(items, (list, tuple)):
        count = min(count, len(items))
    return max(1, count)


def naming_index(index: int, error: Exception) -> Exception:
    """The error again, its message led by the item's index."""
    kind: type[Exception] = (MaskTypeError if isinstance(error, MaskTypeError) else
                             TypeError if isinstance(error, TypeError) else ValueError)
    return kind(f"item {index}: {error}")


def raise_for_item(index: int, error: Exception) -> NoReturn:
    """Raises the error of item `index`: a ValueError or TypeError again,
    its message led by the index; any other error as it is, with a note
    naming the item."""
    if isinstance(error, (ValueError, TypeError)):
        raise naming_index(index, error) from error
    error.add_note(f"while working on item {index}")
    raise error


class Conversions:
    """The items of an iterable converted one at a time, as a native batch
    asks for them. The first item whose conversion fails ends the items;
    its index and error are kept, to be raised once the items before it
    are done (one of them may fail too, and comes first)."""

    def __init__(self, items: Iterable[Any], convert: Callable[[Any], Any]) -> None:
        self.source = items
        self.convert = convert
        self.failure: tuple[int, Exception] | None = None

    def items(self) -> Iterator[Any]:
        for index, item in enumerate(self.source):
            try:
                converted = self.convert(item)
            except Exception as error:
                self.failure = (index, error)
                return
            yield converted


def run_batch(call: Callable[[list[int]], Result],
              conversions: Conversions | None = None) -> Result:
    """call(failure), a native batch function, with the error of its lowest
    failing item (the native function's or a conversion's) named by its
    index; an error of the iterable itself passes on as it is."""
    failure: list[int] = []
    try:
        result = call(failure)
    except Exception as error:
        if not failure:
            raise
        raise_for_item(failure[0], error)
    if conversions is not None and conversions.failure is not None:
        raise_for_item(*conversions.failure)
    return result


def taking(items: Iterable[Any], copy: Callable[[Any], Any],
           convert: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """The conversion of each item of `items`: for a list or tuple `convert`
    alone (the native batch holds each one's buffer while it works); for any
    other iterable, which may hand out one buffer again and again (as data
    loaders do), `convert` of the item's copy, made before the next item is
    asked for, so that each item is the one a loop over it would see. A
    copy that fails is its item's failure."""
    if isinstance(items, (list, tuple)):
        return convert
    return lambda item: convert(copy(item))


def copied_mask(mask: Any) -> Any:
    return (np.array(mask) if isinstance(mask, np.ndarray) or is_buffer(mask) and
            not isinstance(mask, bytes) else mask)


def copied_stream(stream: Any) -> Any:
    return (bytes(memoryview(stream)) if is_buffer(stream) and not isinstance(stream, bytes)
            else stream)


def owned_streams(streams: Iterable[Any]) -> Sequence[Any]:
    """The streams as a sequence, copied from an iterable that is not a list
    or tuple as ``taking`` copies them; a copy that fails names its item."""
    if isinstance(streams, (list, tuple)):
        return streams
    return each_item(copied_stream, streams)


def header_of(stream: Any) -> dict[str, Any]:
    """The stream's header, after its version's acceptance checks."""
    require_buffer("stream", stream)
    return _native.header_info(stream, memoryview(stream).nbytes)


def checked_stream(stream: Any) -> Any:
    require_buffer("stream", stream)
    return stream


def each_item(function: Callable[[Any], Result], items: Iterable[Any]) -> list[Result]:
    """function(item) for every item, in order; the first that fails
    raises, naming its item."""
    results = []
    for index, item in enumerate(items):
        try:
            results.append(function(item))
        except Exception as error:
            raise_for_item(index, error)
    return results


def encode_many(masks: Iterable[Buffer], *, threads: int | None = None,
                version: int | None = None, key_row_interval: int | None = None) -> list[bytes]:
    """Encode many 2-D masks on native threads; each stream is byte for byte
    what ``encode`` makes of its mask with the same ``version`` and
    ``key_row_interval``.

    The calling thread takes the masks one at a time (from any iterable: a
    list's or tuple's masks are read in place, any other iterable's copied
    before the next is asked for) and hands them to native threads, which
    encode them with the interpreter lock released. A mask that another
    thread changes during the call gives a stream of some mixture of its
    states, never a crash. `threads` defaults to the cores this process may
    use. An error names the first failing item ("item 3: ..."); no item
    after it is started, nor taken from the iterable.

    >>> import numpy as np, pyrundle
    >>> masks = [np.full((4, 4), value, dtype=np.uint16) for value in range(3)]
    >>> pyrundle.encode_many(masks) == [pyrundle.encode(mask) for mask in masks]
    True
    """
    workers = worker_count(threads, masks)  # threads checked before any mask is taken
    conversions = Conversions(masks, taking(masks, copied_mask, label_array))
    streams: list[bytes] = run_batch(
        lambda failure: _native.encode_many(conversions.items(), version, key_row_interval,
                                            workers, failure), conversions)
    return streams


@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: None = None, max_pixels: int | None = None) -> list[npt.NDArray[Any]]: ...
@overload
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any], max_pixels: int | None = None) -> npt.NDArray[Any]: ...
def decode_many(streams: Iterable[Buffer], *, threads: int | None = None,
                out: npt.NDArray[Any] | None = None, max_pixels: int | None = None
                ) -> list[npt.NDArray[Any]] | npt.NDArray[Any]:
    """Decode many streams of any version on native threads: a list of new
    arrays, each of its stream's dtype, or, with `out`, every mask written
    into ``out[i]`` of one C-contiguous array of shape (len(streams), height,
    width) and of the dtype that all streams share; `out` is checked against
    every header (shape and dtype) before a byte is written, and returned (a
    fault in the records of a stream, met only while decoding, leaves `out`
    partly written). Version-2 and version-3 checksums are checked before
    any pixel of their stream is written. A stack that shares memory with
    any of the streams is refused before a byte is written.

    The calling thread takes the streams one at a time (from any iterable: a
    list's or tuple's streams are read in place, any other iterable's copied
    before the next is asked for), checks each and hands it to native
    threads, which decode with the interpreter lock released. An error names
    the first failing item ("item 3: ..."); no item after it is started.
    With `out` or ``max_pixels``, every stream is taken and its header
    checked before any is decoded.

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
    workers = worker_count(threads, streams)  # threads checked before any stream is taken
    if limit is None and out is None:
        conversions = Conversions(streams, taking(streams, copied_stream, checked_stream))
        masks: list[npt.NDArray[Any]] = run_batch(
            lambda failure: _native.decode_many(conversions.items(), workers, failure),
            conversions)
        return masks
    items = owned_streams(streams)
    workers = worker_count(threads, items)
    stack = None if out is None else require_array(out)
    headers = each_item(header_of, items)
    if limit is not None:
        for index, header in enumerate(headers):
            height, width = header["shape"]
            if height * width > limit:
                raise ValueError(f"item {index}: the mask of {height} x {width} = "
                                 f"{height * width:,} pixels is larger than max_pixels "
                                 f"({limit:,})")
    if stack is None:
        masks = run_batch(lambda failure: _native.decode_many(items, workers, failure))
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
    label_type = stream_label_type(headers[0]["dtype"])
    _native.check_output(stack, [len(items), *headers[0]["shape"]], label_type)
    for index, stream in enumerate(items):
        if np.may_share_memory(stack, np.asarray(memoryview(stream))):
            raise ValueError(f"item {index}: out must not share memory with any stream")
    run_batch(lambda failure: _native.decode_many_into(items, stack, label_type, workers,
                                                       failure))
    return stack
