"""Fast, compact, exact storage of 2-D uint8 label masks.

A mask (a 2-D ``uint8``, ``int8`` or ``bool`` array, any memory layout) becomes
a rundle stream: a 20-byte header, the distinct pixel values, then each row
as runs against the row above. Streams decode back exactly.

>>> import numpy as np, pyrundle
>>> mask = np.zeros((4, 6), dtype=np.uint8); mask[1:3, 2:5] = 7
>>> stream = pyrundle.encode(mask)
>>> len(stream), pyrundle.info_buffer(stream)["shape"]
(28, (4, 6))
>>> bool((pyrundle.decode(stream) == mask).all())
True
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, TypedDict, Union, cast

import _pyrundle
from _pyrundle import Header
from pyrundle.many import decode_many, encode_many
from pyrundle import _native
from pyrundle.outputs import decode_into as _decode_into
from pyrundle.outputs import require_array as _require_array
from pyrundle.statistics import Box, LabelSummary, areas, boxes, labels, summaries

if TYPE_CHECKING:
    from collections.abc import Buffer

    import numpy as np
    import numpy.typing as npt

__all__ = ["Header", "HeaderInfo", "decode", "encode", "info", "info_buffer", "read", "write"]
__all__ += ["Box", "LabelSummary", "areas", "boxes", "decode_many", "encode_many", "labels",
            "summaries"]
__version__ = "0.1.0"

#: What file-name arguments accept: text, bytes or any path-like object.
PathArgument = Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"]


class HeaderInfo(TypedDict):
    """The header of a stream, as ``info`` and ``info_buffer`` report it."""

    symbol_bit_width: int
    count_bit_width: int
    unique_symbols_count: int
    line_count_bit_width: int
    shape: tuple[int, int]


def _path(filename: PathArgument) -> str | bytes | bytearray:
    """The file name in a form the extension takes; anything else is passed
    through so that the extension raises its own TypeError."""
    if isinstance(filename, (str, bytes, bytearray)):
        return filename
    if isinstance(filename, os.PathLike):
        return os.fspath(filename)
    return filename


def encode(mask: Buffer) -> bytes:
    """Encode a 2-D mask into a rundle stream.

    >>> import numpy as np, pyrundle
    >>> stream = pyrundle.encode(np.full((2, 3), 5, dtype=np.uint8))
    >>> stream[:4], len(stream), stream[20:].hex()
    (b'rndl', 28, '0507000000000000')
    """
    return _pyrundle.encode(mask)


def decode(buffer: Buffer, *, out: npt.NDArray[np.uint8] | None = None,
           rows: slice | None = None) -> npt.NDArray[np.uint8]:
    """Decode a rundle stream held in any bytes-like object into a new array,
    or into `out`: a C-contiguous, writable uint8 array of exactly the
    decoded shape, checked before a byte is written (TypeError for another
    type or dtype, ValueError otherwise) and returned. `rows` (a slice with
    step 1, clipped like NumPy's) decodes only those rows, with working
    memory of one row; the records below them are not read.

    >>> import numpy as np, pyrundle
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)))
    array([[1, 0, 0],
           [0, 1, 0],
           [0, 0, 1]], dtype=uint8)
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)), rows=slice(1, 2))
    array([[0, 1, 0]], dtype=uint8)
    """
    if out is None and rows is None:
        return _pyrundle.decode(buffer)
    return _decode_into(buffer, out, rows)


def write(filename: PathArgument, mask: Buffer) -> None:
    """Encode a mask and write the stream to a file (created or truncated).

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.zeros((480, 640), dtype=np.uint8))
    >>> path.stat().st_size
    84
    """
    _pyrundle.write(_path(filename), mask)


def read(filename: PathArgument, *,
         out: npt.NDArray[np.uint8] | None = None) -> npt.NDArray[np.uint8]:
    """Read and decode the rundle stream in a file, into `out` when given
    (checked as ``decode`` checks it).

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.arange(6, dtype=np.uint8).reshape(2, 3))
    >>> pyrundle.read(path)
    array([[0, 1, 2],
           [3, 4, 5]], dtype=uint8)
    """
    if out is None:
        return _pyrundle.read(_path(filename))
    return _native.read_into(_path(filename), _require_array(out))


def info(filename: PathArgument) -> HeaderInfo:
    """The header of the stream in a file, reading only its first 20 bytes.

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.zeros((480, 640), dtype=np.uint8))
    >>> pyrundle.info(path)["shape"]
    (480, 640)
    """
    return cast(HeaderInfo, _pyrundle.info(_path(filename)))


def info_buffer(buffer: Buffer) -> HeaderInfo:
    """The header of a stream held in any bytes-like object.

    >>> import numpy as np, pyrundle
    >>> pyrundle.info_buffer(pyrundle.encode(np.zeros((2, 2), dtype=np.uint8)))
    {'symbol_bit_width': 0, 'count_bit_width': 2, 'unique_symbols_count': 1, \
'line_count_bit_width': 1, 'shape': (2, 2)}
    """
    return cast(HeaderInfo, _pyrundle.info_buffer(buffer))
