"""Label maps relabelled from their streams: ``remap``.

The mapping is looked up once per symbol table entry. A version-1 or
version-2 stream's records are then written again with no raster built:
where distinct labels stay distinct, field by field with the symbol indices
mapped; where the mapping merges labels, each row's line is cut again as
the encoder cuts it (neighbouring runs that now hold one label join, and so
do pixels that now equal the row above), visiting only the pixels of the
stream's changed runs. Every record is checked as ``decode`` checks it. A
version-3 stream, whose coded rows depend on the labels' order through its
adaptive model, goes through the raster: decoded, looked up, encoded.
Either way the result is byte for byte the encoding of the relabelled mask
in the stream's version with its key row interval.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping

import numpy as np

from pyrundle import _native
from pyrundle.arguments import reading, require_buffer, type_name
from pyrundle.compare import _DTYPE_OF_CODE, _labels_of

if TYPE_CHECKING:
    import numpy.typing as npt

    from _pyrundle import _Buffer as Buffer

_CODE_OF_DTYPE = {dtype: code for code, dtype in _DTYPE_OF_CODE.items()}


def _lookup_of(mapping: object) -> dict[Any, Any] | npt.NDArray[Any]:
    """The mapping as the native lookup takes it: a dict, or a
    one-dimensional array of integer (or bool) labels."""
    if isinstance(mapping, np.ndarray):
        if mapping.ndim != 1 or mapping.dtype.kind not in "biu":
            raise TypeError(f"mapping must be a one-dimensional array of integer labels, got "
                            f"{mapping.ndim} dimensions of {mapping.dtype}")
        return mapping if mapping.dtype.isnative else mapping.astype(
            mapping.dtype.newbyteorder("="))
    if isinstance(mapping, dict):
        return mapping
    if isinstance(mapping, Mapping):
        return dict(mapping)
    raise TypeError(f"mapping must be a dict or a NumPy array, got {type_name(mapping)}")


def _label_type(dtype: Any, mapping: object) -> int:
    """The header code of the result's labels; 0 for the stream's."""
    if dtype is None:
        return _CODE_OF_DTYPE[mapping.dtype.newbyteorder("=")] if isinstance(
            mapping, np.ndarray) else 0
    checked: np.dtype[Any] = np.dtype(dtype)
    if checked not in _CODE_OF_DTYPE:
        raise ValueError(f"dtype must be a label dtype, got {checked}")
    return _CODE_OF_DTYPE[checked]


def remap(stream: Buffer, mapping: Mapping[int, int] | npt.NDArray[Any], *,
          dtype: Any = None, version: int | None = None, missing: str = "keep") -> bytes:
    """The stream of the mask with every label replaced through `mapping`: a
    dict ``{old: new}``, or a lookup array (label v becomes ``mapping[v]``;
    labels outside it are missing). Labels the mapping lacks are kept
    (``missing="keep"``) or refused with KeyError (``missing="error"``).
    The result holds labels of `dtype` (None: the lookup array's dtype, or
    the stream's for a dict) and is a stream of `version` (None: the
    stream's, or 2 for labels wider than a byte from a version-1 stream)
    with the stream's key row interval: byte for byte
    ``encode(relabelled decode(stream), version=..., key_row_interval=...)``.

    >>> import numpy as np, pyrundle
    >>> mask = np.array([[0, 0, 7, 7], [0, 3, 3, 7]], dtype=np.uint8)
    >>> pyrundle.decode(pyrundle.remap(pyrundle.encode(mask), {7: 1, 3: 2}))
    array([[0, 0, 1, 1],
           [0, 2, 2, 1]], dtype=uint8)
    """
    require_buffer("stream", stream)
    if missing not in ("keep", "error"):
        raise ValueError(f"missing must be 'keep' or 'error', got {missing!r}")
    lookup = _lookup_of(mapping)
    code = _label_type(dtype, mapping)
    asked = _native.stream_version(version) or 0
    result = reading("stream", stream, lambda: _native.remap(
        stream, lookup, missing == "error", code, asked))
    if isinstance(result, bytes):
        return result
    old_bits, old_code, new_bits, new_code, out_version, interval = result
    return _through_raster(stream, _labels_of(old_bits, old_code), _labels_of(new_bits, new_code),
                           out_version, interval)


def _through_raster(stream: Buffer, old: npt.NDArray[Any], new: npt.NDArray[Any],
                    version: int, interval: int) -> bytes:
    """Decode, look each pixel's label up, encode."""
    from pyrundle import decode, encode

    raster = decode(stream)
    dtype = new.dtype
    if not len(old):
        raster = raster.astype(dtype)
    elif old.dtype.itemsize <= 2:
        # A lookup table of every bit pattern, indexed by the pixels' own.
        index = np.dtype(f"u{old.dtype.itemsize}")
        lookup = np.zeros(1 << (8 * old.dtype.itemsize), dtype)
        lookup[old.view(index)] = new
        raster = lookup[raster.view(index)]
    elif old.min() >= 0 and old.max() < 1 << 20:
        lookup = np.zeros(int(old.max()) + 1, dtype)
        lookup[old] = new
        raster = lookup[raster]
    else:
        order = np.argsort(old, kind="stable")
        raster = new[order][np.searchsorted(old[order], raster)]
    return encode(raster, version=version, key_row_interval=None if version == 1 else interval)
