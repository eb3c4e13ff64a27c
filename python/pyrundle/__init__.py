"""Fast, compact, exact storage of 2-D label masks.

A mask (a 2-D array of integer labels or bools, any memory layout) becomes a
rundle stream: a header, the distinct labels, then each row as runs against
the row above. One-byte masks make version-1 streams (a 20-byte header);
wider labels (``uint16`` to ``int64``) make version-2 streams, which also
carry a checksum and key rows from which decoding can start; ``version=3``
makes the smallest streams, version 2's frame around entropy-coded records.
Streams decode back exactly, to the mask's dtype, except that a version-1
stream holds an int8 or bool mask's bytes and decodes as uint8 (versions 2
and 3 keep int8 and bool).

>>> import numpy as np, pyrundle
>>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
>>> stream = pyrundle.encode(mask)
>>> len(stream), pyrundle.info_buffer(stream)["shape"]
(28, (4, 6))
>>> bool((pyrundle.decode(stream) == mask).all())
True
"""

from __future__ import annotations

import importlib.metadata
import os
from typing import IO, TYPE_CHECKING, Any, Iterable, TypedDict, cast

import numpy as np

from _pyrundle import Header
from pyrundle import _native
from pyrundle.arguments import pixel_limit, require_buffer, thread_count
from pyrundle.compare import IoUTable, Match, MatchScores, Overlap, match, overlap
from pyrundle.files import (FileName, FileReadError, NotARegularFileError, PathArgument,
                            StreamReadError, file_name, open_for_reading, read_bytes, replacing)
from pyrundle.relabel import remap
from pyrundle.window import decode_window
from pyrundle.labels import MaskTypeError, label_array
from pyrundle.many import decode_many, encode_many
from pyrundle.refusals import explained, stream_fault
from pyrundle.statistics import Box, LabelSummary, areas, boxes, labels, summaries

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from _pyrundle import _Buffer as Buffer

__all__ = ["FileReadError", "Header", "HeaderInfo", "MaskTypeError", "NotARegularFileError",
           "PathArgument",
           "StreamReadError", "decode", "encode", "info", "info_buffer", "read", "write"]
__all__ += ["Box", "LabelSummary", "areas", "boxes", "decode_many", "encode_many", "labels",
            "summaries"]
__all__ += ["IoUTable", "Match", "MatchScores", "Overlap", "match", "overlap", "remap"]
#: The installed distribution's version, which pyproject.toml alone sets.
__version__ = importlib.metadata.version("pyrundle")



class HeaderInfo(TypedDict):
    """The header of a stream, as ``info`` and ``info_buffer`` report it."""

    symbol_bit_width: int
    count_bit_width: int
    unique_symbols_count: int
    line_count_bit_width: int
    shape: tuple[int, int]
    version: int
    dtype: str
    key_row_interval: int


def check_pixels(shape: tuple[int, ...], max_pixels: int | None) -> None:
    """Raises ValueError when a mask of `shape` has more than `max_pixels`
    pixels (None: no limit), in the words of ``decode``'s refusal; TypeError
    or ValueError when `max_pixels` is not a count."""
    _native.check_pixels(shape, max_pixels)


def encode(mask: Buffer, *, version: int | None = None,
           key_row_interval: int | None = None) -> bytes:
    """Encode a 2-D mask into a rundle stream.

    ``version`` None writes version 1 for one-byte masks (uint8, int8, bool;
    byte for byte what ``_pyrundle.encode`` writes) and version 2 for wider
    integer labels; ``version=2`` also gives one-byte masks a checksum and
    key rows; ``version=3`` (any labels) writes the smallest streams, version
    2's frame around records coded by an adaptive range coder, slower to
    write and read. ``key_row_interval`` (versions 2 and 3: 0 to 65535 rows
    between key rows, 0 for none; None lets the encoder choose from the
    mask) sets where decoding may start.

    >>> import numpy as np, pyrundle
    >>> stream = pyrundle.encode(np.full((2, 3), 5, dtype=np.uint8))
    >>> stream[:4], len(stream), stream[20:].hex()
    (b'rndl', 28, '0507000000000000')
    >>> stream = pyrundle.encode(np.full((2, 3), 5000, dtype=np.uint16))
    >>> pyrundle.info_buffer(stream)["dtype"], len(stream)
    ('uint16', 36)
    """
    # One native call checks the keywords and the dtype, and encodes; only
    # what is not yet an array is made one here.
    return _native.encode(mask if type(mask) is np.ndarray else label_array(mask), version,
                          key_row_interval)


def decode(buffer: Buffer, *, out: npt.NDArray[Any] | None = None,
           rows: slice | None = None, max_pixels: int | None = None,
           threads: int | None = None, columns: slice | None = None,
           labels: Iterable[int] | None = None) -> npt.NDArray[Any]:
    """Decode a rundle stream held in any bytes-like object into a new array
    of the stream's dtype (uint8 for version 1), or into `out`: a
    C-contiguous, writable array of that dtype and exactly the decoded
    shape, checked before a byte is written (TypeError for another
    type or dtype, ValueError otherwise) and returned; a fault in the
    records, met only while decoding, leaves `out` partly written. `rows`
    (a slice with step 1, clipped like NumPy's) decodes only those rows,
    with working memory of one row per thread; the records below them are
    not read. ``threads`` (default None: every core) decodes a stream with
    key rows, whole or a band of rows, on up to that many threads, each
    taking whole stretches between key rows.

    ``max_pixels`` (default None: no limit) refuses, with ValueError and
    before any memory is allocated for the mask, a stream whose header asks
    for a larger mask; a valid stream of a few dozen bytes can ask for
    gigabytes, so set it when the stream is not trusted.

    ``columns`` (a slice with step 1, clipped like NumPy's) decodes only
    those columns of the rows, written from the rows' runs: a box of
    ``boxes()`` cut out without a full-width row. ``labels`` (labels) gives
    a bool array instead, True where the pixel's label is one of them: one
    object's mask, with ``rows`` and ``columns`` its box. Both take ``out``
    (of that shape, bool for ``labels``) and ``threads`` as above.

    Memory: the result (or nothing beyond `out`), plus per thread a working
    row of W columns (the header's width) — W pixels in versions 1 and 2,
    up to 18 bytes per column in version 3 (the runs of the row and of the
    row above, 9 bytes a run) — and for version 3 the symbol table, at most
    one label per pixel: 8 bytes a label, 12 for 4-byte labels (kept at
    their width too). ``max_pixels`` bounds all of it.

    >>> import numpy as np, pyrundle
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)))
    array([[1, 0, 0],
           [0, 1, 0],
           [0, 0, 1]], dtype=uint8)
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)), rows=slice(1, 2))
    array([[0, 1, 0]], dtype=uint8)
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)), max_pixels=8)
    Traceback (most recent call last):
    ValueError: The mask of 3 x 3 = 9 pixels is larger than max_pixels (8).
    """
    if columns is not None or labels is not None:
        return decode_window(buffer, out=out, rows=rows, columns=columns, labels=labels,
                             max_pixels=max_pixels, threads=threads)
    # One native call checks every argument and the stream's header once,
    # then decodes.
    try:
        return _native.decode(buffer, out, rows, max_pixels, threads)
    except TypeError:
        require_buffer("buffer", buffer)  # a stream that is no buffer, in these words
        raise
    except ValueError as error:
        raise explained(error, buffer) from None


def _is_file_object(value: object, method: str) -> bool:
    """Whether `value` is an open file (a binary file object) rather than a
    file name."""
    return hasattr(value, method) and not isinstance(value, (str, bytes, bytearray,
                                                             os.PathLike))


def _read_object(file: IO[bytes]) -> bytes:
    """Everything an open binary file holds from its position on."""
    data = file.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a file object must be opened in binary mode ('rb'); its read() gave "
                        f"{type(data).__name__}")
    return bytes(data)


def write(filename: PathArgument | IO[bytes], mask: Buffer, *, version: int | None = None,
          key_row_interval: int | None = None) -> None:
    """Encode a mask (as ``encode`` does, with the same keywords) and write
    the stream to a file, replacing it whole; or into an open binary file
    object (anything with a ``write`` method, as ``open(name, "wb")`` or
    ``io.BytesIO`` give), at its position.

    The stream goes to a temporary file in the same folder, is flushed to
    disk and renamed over `filename`: after a failure (a full disk, say) the
    old file is still there, unchanged. A replaced file keeps its permission
    bits. Only a regular file is replaced: a directory, symbolic link, FIFO
    or device at `filename` is refused (IsADirectoryError,
    NotARegularFileError). A temporary file still being written when the
    interpreter exits (by a daemon thread) is removed at exit.
    (``_pyrundle.write`` instead truncates the file it is given and writes
    into it.)

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.zeros((480, 640), dtype=np.uint8))
    >>> path.stat().st_size
    84
    """
    if _is_file_object(filename, "write"):
        cast("IO[bytes]", filename).write(encode(mask, version=version,
                                                 key_row_interval=key_row_interval))
        return
    target = file_name(cast(PathArgument, filename))
    stream = encode(mask, version=version, key_row_interval=key_row_interval)
    with replacing(target) as handle:
        handle.write(stream)


#: A file whose header is refused is read whole, to tell a stream that
#: other bytes follow from one cut short, when it has at most this many
#: bytes.
WHOLE_FILE_CHECK_BYTES = 1 << 30


def _accept_file_header(filename: FileName, data: bytes, max_pixels: int | None,
                        size: int | None = None,
                        handle: IO[bytes] | None = None) -> HeaderInfo:
    """The header of the stream read from a file, checked as the module
    checks it; a refusal is a StreamReadError naming the file. With the
    open `handle` of a file whose first bytes are `data`, a refused stream
    of a size that shows a fault is read whole to name it."""
    size = len(data) if size is None else size
    try:
        header = _header_of(data, size)
        check_pixels(header["shape"], max_pixels)
    except ValueError as error:
        reason = str(error)
        if (handle is not None and len(data) < size <= WHOLE_FILE_CHECK_BYTES
                and data.startswith(b"rndl") and (size - 20) % 8):
            whole = read_bytes(handle, filename)
            if len(whole) == size:
                reason = stream_fault(whole[:24], size, whole) or reason
        raise StreamReadError(filename, reason) from None
    return header


def read(filename: PathArgument | IO[bytes], *, out: npt.NDArray[Any] | None = None,
         rows: slice | None = None, max_pixels: int | None = None,
         threads: int | None = None) -> npt.NDArray[Any]:
    """Read and decode the rundle stream in a file, into `out` when given
    (checked as ``decode`` checks it, after the file is read). `rows` (as in
    ``decode``) decodes only that band of rows: the file is read whole (a
    stream with a checksum is checked whole), but no record below the band
    is decoded. `filename` may also be an open binary file object (anything
    with a ``read`` method, as ``open(name, "rb")`` or ``io.BytesIO``
    give), read from its position to its end.

    Only a regular file is read. A file that cannot be read raises a
    FileReadError: the matching OSError (FileNotFoundError,
    PermissionError, ...) with ``errno`` and ``filename``, which is also a
    ValueError. A file that holds no acceptable stream raises ValueError.
    ``max_pixels`` and ``threads`` are as in ``decode``; the pixel count is
    checked before the payload is read.

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.arange(6, dtype=np.uint8).reshape(2, 3))
    >>> pyrundle.read(path)
    array([[0, 1, 2],
           [3, 4, 5]], dtype=uint8)
    >>> pyrundle.read(path, rows=slice(1, 2))
    array([[3, 4, 5]], dtype=uint8)
    """
    if _is_file_object(filename, "read"):
        return decode(_read_object(cast("IO[bytes]", filename)), out=out, rows=rows,
                      max_pixels=max_pixels, threads=threads)
    name = file_name(cast(PathArgument, filename))
    pixel_limit(max_pixels)
    count = thread_count(threads)
    with open_for_reading(name) as handle:
        header, size = _header_bytes(handle, name)
        _accept_file_header(name, header, max_pixels, size, handle)
        stream = read_bytes(handle, name)
        _refuse_if_shrunk(handle, name, len(stream))
    if len(stream) != size or not stream.startswith(header):
        # The file changed meanwhile: its new header is refused as a file's.
        _accept_file_header(name, stream, max_pixels)
    try:
        return _native.decode(stream, out, rows, max_pixels, count)
    except ValueError as error:
        explanation = explained(error, stream)
        if explanation is error:
            raise
        raise StreamReadError(name, str(explanation)) from None


def _refuse_if_shrunk(handle: IO[bytes], filename: FileName, bytes_read: int) -> None:
    """Refuses what was read when the file is now shorter. A file truncated
    while it is read can hand out zeros in place of the bytes that went,
    and without a checksum those zeros may decode to another mask; the
    kernel shortens the file before it zeroes the bytes, so a read that saw
    zeros sees the smaller size afterwards."""
    if os.fstat(handle.fileno()).st_size < bytes_read:
        raise StreamReadError(filename, "the file shrank while it was read")


def info(filename: PathArgument | IO[bytes]) -> HeaderInfo:
    """The header of the stream in a file, reading at most its first 24
    bytes (the checksum is not read). Errors as in ``read``. An open binary
    file object is read from its position to its end, as ``info_buffer``
    reads a buffer.

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.zeros((480, 640), dtype=np.uint8))
    >>> pyrundle.info(path)["shape"]
    (480, 640)
    """
    if _is_file_object(filename, "read"):
        return info_buffer(_read_object(cast("IO[bytes]", filename)))
    name = file_name(cast(PathArgument, filename))
    with open_for_reading(name) as handle:
        header, size = _header_bytes(handle, name)
        return _accept_file_header(name, header, None, size)


def _header_bytes(handle: IO[bytes], filename: FileName) -> tuple[bytes, int]:
    """The file's header bytes (the whole file when it is shorter) and its
    size, which the checks of size and alignment take."""
    size = os.fstat(handle.fileno()).st_size
    count = min(size, _native.HEADER_SIZE_MAX)
    data = read_bytes(handle, filename, count)
    if len(data) < count:
        raise StreamReadError(filename, f"the file ended after {len(data)} of {count} bytes; "
                                        "it changed while being read")
    return data, size


def _header_of(data: Buffer, size: int) -> HeaderInfo:
    try:
        return cast(HeaderInfo, _native.header_info(data, size))
    except ValueError as error:
        raise explained(error, data, size) from None


def info_buffer(buffer: Buffer) -> HeaderInfo:
    """The header of a stream held in any bytes-like object, after the
    acceptance checks of its version (the checksum is not checked):
    version 1's fields, the stream's version, the dtype it decodes to and
    its key row interval (0: none).

    >>> import numpy as np, pyrundle
    >>> pyrundle.info_buffer(pyrundle.encode(np.zeros((2, 2), dtype=np.uint8)))
    {'symbol_bit_width': 0, 'count_bit_width': 2, 'unique_symbols_count': 1, \
'line_count_bit_width': 1, 'shape': (2, 2), 'version': 1, 'dtype': 'uint8', \
'key_row_interval': 0}
    """
    require_buffer("buffer", buffer)
    return _header_of(buffer, memoryview(buffer).nbytes)
