"""What is wrong with bytes the native reader refused, in words that name
it: bytes that are not a rundle stream (and the format their first bytes
show), a stream cut short, or a stream followed by other bytes. The words
come from the native module (core/decode/stream_faults.h), so that every
reader of streams built on the codec, the WebAssembly one too, gives them
alike. The native module's message stays whenever the bytes' length and
first bytes show none of these (a checksum that does not match the bytes,
a broken record), and for its refusals of arguments (max_pixels, rows,
out).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from pyrundle import _native

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer


def stream_fault(head: bytes, size: int, whole: Buffer | None = None) -> str | None:
    """What the first bytes `head` (all of them, or at least a header's)
    and the length `size` of refused bytes show is wrong with them: not a
    stream, a stream cut short, or one followed by other bytes; None when
    they show none of these. With the `whole` bytes, a stream followed by
    other bytes is told from one cut short."""
    return _native.stream_fault(head, size, whole)


def explained(error: ValueError, data: Buffer, size: int | None = None) -> ValueError:
    """`error`, which the native reader raised for the stream `data` (its
    first bytes when `size`, the whole length, is larger), or a ValueError
    that names what the bytes show is wrong with them."""
    if not _native.is_stream_refusal(str(error)):
        return error
    try:
        view = memoryview(data).cast("B")
    except TypeError:  # bytes that are not contiguous: the native words stay
        return error
    whole = size is None or size == len(view)
    fault = stream_fault(bytes(view[:24]), len(view) if size is None else size,
                         view if whole else None)
    return error if fault is None else ValueError(fault)
