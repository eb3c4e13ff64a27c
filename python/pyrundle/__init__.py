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

import importlib.metadata
import os
from typing import TYPE_CHECKING, TypedDict, Union, cast

import _pyrundle
from _pyrundle import Header

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from _pyrundle import _Buffer as Buffer

__all__ = ["Header", "HeaderInfo", "decode", "encode", "info", "info_buffer", "read", "write"]
#: The installed distribution's version, which pyproject.toml alone sets.
__version__ = importlib.metadata.version("pyrundle")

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


def decode(buffer: Buffer) -> npt.NDArray[np.uint8]:
    """Decode a rundle stream held in any bytes-like object into a new array.

    >>> import numpy as np, pyrundle
    >>> pyrundle.decode(pyrundle.encode(np.eye(3, dtype=np.uint8)))
    array([[1, 0, 0],
           [0, 1, 0],
           [0, 0, 1]], dtype=uint8)
    """
    return _pyrundle.decode(buffer)


def write(filename: PathArgument, mask: Buffer) -> None:
    """Encode a mask and write the stream to a file (created or truncated).

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.zeros((480, 640), dtype=np.uint8))
    >>> path.stat().st_size
    84
    """
    _pyrundle.write(_path(filename), mask)


def read(filename: PathArgument) -> npt.NDArray[np.uint8]:
    """Read and decode the rundle stream in a file.

    >>> import numpy as np, pyrundle, pathlib, tempfile
    >>> path = pathlib.Path(tempfile.mkdtemp()) / "mask.rndl"
    >>> pyrundle.write(path, np.arange(6, dtype=np.uint8).reshape(2, 3))
    >>> pyrundle.read(path)
    array([[0, 1, 2],
           [3, 4, 5]], dtype=uint8)
    """
    return _pyrundle.read(_path(filename))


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
