"""What is wrong with bytes the native reader refused, in words that name
it: bytes that are not a rundle stream (and the format their first bytes
show), a stream cut short, or a stream followed by other bytes. The native
module's message stays whenever the bytes' length and first bytes show
none of these (a checksum that does not match the bytes, a broken record).
"""

from __future__ import annotations

import struct
from typing import TYPE_CHECKING

from pyrundle import _native

if TYPE_CHECKING:
    from _pyrundle import _Buffer as Buffer

MAGIC = b"rndl"
#: The first bytes of the files users most often take for streams.
SIGNATURES = ((b"\x89PNG\r\n\x1a\n", "a PNG image"), (b"II*\x00", "a TIFF image"),
              (b"MM\x00*", "a TIFF image"), (b"II+\x00", "a BigTIFF image"),
              (b"MM\x00+", "a BigTIFF image"), (b"\x93NUMPY", "a NumPy .npy file"),
              (b"PK\x03\x04", "a zip archive (.npz, .zarr.zip)"),
              (b"\xff\xd8\xff", "a JPEG image"))
HEADER_SIZES = {1: 20, 2: 24, 3: 24}
CHECKSUM_SIZE = 4
#: Label bytes of version 2's label type codes.
LABEL_BYTES = {1: 1, 2: 2, 3: 4, 4: 8, 5: 1, 6: 2, 7: 4, 8: 8, 9: 1}
#: Trailing bytes are looked for up to this many 8-byte words past a
#: stream's end (each candidate end costs a check of the bytes before it).
TRAILING_WORDS = 4
#: A version-1 candidate is checked by reading its runs, which takes a row
#: of working memory: only for masks up to this many pixels.
RUNS_CHECK_PIXELS = 1 << 28
#: How the native reader's refusals of a stream begin (its other errors,
#: of arguments such as max_pixels, rows or out, keep their words).
STREAM_REFUSALS = ("Data is not", "File is not a valid rundle file",
                   "This file was created with a different version", "Corrupt stream: ")


def _looks_like(head: bytes) -> str | None:
    for signature, kind in SIGNATURES:
        if head.startswith(signature):
            return kind
    return None


def _shortest_stream(head: bytes) -> int | None:
    """The fewest bytes of a stream with this header: its header, the
    payload's least bits (the symbol table, a run count per row and the
    fewest runs of row 0; version 3's coded rows have no such floor), the
    key row index and the checksum. None when the header is itself
    refused (another check names that)."""
    version = head[4]
    header_size = HEADER_SIZES[version]
    fields: tuple[int, ...] = struct.unpack_from("<BBBIII", head, 5)
    symbol_bits, count_bits, line_bits, symbols, height, width = fields
    key_row_interval, label_bytes = 0, 1
    if version > 1:
        frame_fields: tuple[int, ...] = struct.unpack_from("<BBH", head, 20)
        label_type, _, key_row_interval = frame_fields
        if label_type not in LABEL_BYTES:
            return None
        label_bytes = LABEL_BYTES[label_type]
    pixels = height * width
    key_rows = (height - 1) // key_row_interval if key_row_interval and pixels else 0
    frame = header_size + (8 * key_rows + CHECKSUM_SIZE if version > 1 else 0)
    if version == 3:
        return frame
    if pixels == 0:
        bits = 8 * label_bytes * symbols + line_bits
    elif not 0 < count_bits <= 63 or line_bits == 0:
        return None
    else:
        longest_run = (1 << count_bits) - 1
        bits = (8 * label_bytes * symbols + line_bits * height +
                -(-width // longest_run) * (symbol_bits + count_bits))
    return frame + 8 * -(-bits // 64)


def _is_whole_stream(data: memoryview, version: int) -> bool:
    """Whether `data` holds one acceptable stream, checksum included
    (version 1: every record read)."""
    try:
        if version == 1:
            _native.label_summaries(data, RUNS_CHECK_PIXELS)
        else:
            _native.labels(data)
    except ValueError:
        return False
    return True


def _stream_end(data: memoryview, version: int, shortest: int) -> int | None:
    """Where a stream that other bytes follow ends: the longest of the few
    lengths a stream may have below len(data) whose bytes form one."""
    size = len(data)
    misaligned = (size - 20) % 8
    first = size - misaligned if misaligned else size - 8
    for end in range(first, max(shortest, first - 8 * TRAILING_WORDS) - 1, -8):
        if end < size and _is_whole_stream(data[:end], version):
            return end
    return None


def stream_fault(head: bytes, size: int, whole: Buffer | None = None) -> str | None:
    """What the first bytes `head` (all of them, or at least a header's)
    and the length `size` of refused bytes show is wrong with them: not a
    stream, a stream cut short, or one followed by other bytes; None when
    they show none of these. With the `whole` bytes, a stream followed by
    other bytes is told from one cut short."""
    if size == 0:
        return "not a rundle stream (no bytes at all)"
    if not head.startswith(MAGIC[:min(size, 4)]):
        kind = _looks_like(head)
        shown = f"it looks like {kind}" if kind else f"it starts with {bytes(head[:8])!r}"
        return f"not a rundle stream ({shown}; a stream starts with {MAGIC!r})"
    if size < 5:
        return f"a rundle stream cut short: {size} bytes, fewer than its header's 20"
    version = head[4]
    if version not in HEADER_SIZES:
        return (f"a rundle stream of version {version}, which this reader does not read "
                f"(it reads versions 1 to 3)")
    header_size = HEADER_SIZES[version] + (CHECKSUM_SIZE if version > 1 else 0)
    if size < header_size or len(head) < HEADER_SIZES[version]:
        return (f"a version-{version} rundle stream cut short: {size} bytes, fewer than "
                f"the {header_size} of its header" + (" and checksum" if version > 1 else ""))
    shortest = _shortest_stream(head)
    if whole is not None and shortest is not None:
        data = memoryview(whole).cast("B")
        aligned = (size - 20) % 8 == 0
        if not aligned or not _is_whole_stream(data, version):
            end = _stream_end(data, version, shortest)
            if end is not None:
                return (f"{size - end} bytes after the end of a {end}-byte rundle stream "
                        f"(of version {version})")
    if shortest is not None and size < shortest:
        return (f"a version-{version} rundle stream cut short (or with a broken header): it "
                f"has {size} bytes, its header asks for at least {shortest}")
    if (size - 20) % 8:
        return (f"a version-{version} rundle stream cut short or followed by other bytes: "
                f"its {size} bytes are not 4 more than a multiple of 8, as a stream's are")
    return None


def explained(error: ValueError, data: Buffer, size: int | None = None) -> ValueError:
    """`error`, which the native reader raised for the stream `data` (its
    first bytes when `size`, the whole length, is larger), or a ValueError
    that names what the bytes show is wrong with them."""
    if not str(error).startswith(STREAM_REFUSALS):
        return error
    try:
        view = memoryview(data).cast("B")
    except TypeError:  # bytes that are not contiguous: the native words stay
        return error
    whole = size is None or size == len(view)
    fault = stream_fault(bytes(view[:24]), len(view) if size is None else size,
                         view if whole else None)
    return error if fault is None else ValueError(fault)
