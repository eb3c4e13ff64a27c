"""Label maps relabelled from their streams: ``remap``.

Where the mapping keeps distinct labels distinct, a stream's runs stay as
they are: a version-1 or version-2 stream gets a new symbol table and its
records are copied field by field with the symbol indices mapped, checked
as ``decode`` checks them, with no raster built. A mapping that merges
labels (neighbouring runs may then join), and a version-3 stream, whose
coded rows depend on the labels' order, go through the raster: decoded,
looked up, encoded. Either way the result is byte for byte the encoding of
the relabelled mask in the stream's version with its key row interval.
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


def _new_labels(old: npt.NDArray[Any], mapping: Mapping[int, int] | npt.NDArray[Any],
                missing: str) -> list[int]:
    """The label each of `old` becomes; a label the mapping lacks is kept,
    or refused (KeyError) when `missing` is "error"."""
    values = old.tolist()
    if isinstance(mapping, np.ndarray):
        lookup = mapping.tolist()
        mapped = {v: int(lookup[v]) for v in values if 0 <= v < len(lookup)}
    else:
        mapped = {v: int(mapping[v]) for v in values if v in mapping}
    if missing == "error" and len(mapped) < len(set(values)):
        lacking = [v for v in values if v not in mapped]
        raise KeyError(f"mapping has no entry for label {lacking[0]}")
    get = mapped.get
    return [get(v, v) for v in values]


def _checked_dtype(dtype: Any, mapping: object, stream_dtype: np.dtype[Any]) -> np.dtype[Any]:
    if dtype is None:
        return np.dtype(mapping.dtype) if isinstance(mapping, np.ndarray) else stream_dtype
    checked: np.dtype[Any] = np.dtype(dtype)
    if checked not in _CODE_OF_DTYPE:
        raise ValueError(f"dtype must be a label dtype, got {checked}")
    return checked


def _bit_patterns(labels: list[int], dtype: np.dtype[Any]) -> npt.NDArray[np.uint64]:
    """The labels as stored bit patterns of `dtype`; ValueError for one that
    does not fit it."""
    low, high = (0, 1) if dtype == np.bool_ else (int(np.iinfo(dtype).min),
                                                   int(np.iinfo(dtype).max))
    if labels and not (low <= min(labels) and max(labels) <= high):
        raise ValueError(f"label {next(v for v in labels if not low <= v <= high)} does not "
                         f"fit the dtype {dtype}")
    width = np.dtype(f"uint{8 * dtype.itemsize}")
    held = np.array(labels, dtype=np.int64 if low < 0 else np.uint64)
    return held.astype(dtype).view(width).astype(np.uint64)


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
    if not isinstance(mapping, (np.ndarray, Mapping)):
        raise TypeError(f"mapping must be a dict or a NumPy array, got {type_name(mapping)}")
    table_bits, code, stream_version, interval = reading(
        "stream", stream, lambda: _native.symbol_table(stream))
    old = _labels_of(table_bits, code)
    new = _new_labels(old, mapping, missing)
    out_dtype = _checked_dtype(dtype, mapping, _DTYPE_OF_CODE[code])
    out_version = version if version is not None else stream_version
    if version is None and out_version == 1 and out_dtype.itemsize > 1:
        out_version = 2
    _native.stream_version(out_version)
    stored = np.dtype(np.uint8) if out_version == 1 else out_dtype
    new_bits = _bit_patterns(new, out_dtype)
    # Distinct new labels: distinct old ones, each mapped to one of its own.
    one_for_one = len(set(new)) == len(new)
    if (one_for_one and stream_version != 3 and out_version != 3 and len(new) > 0
            and not (out_version == 1 and interval != 0)):
        order = np.argsort(new_bits, kind="stable")
        index_of = np.empty(len(order), np.uint32)
        index_of[order] = np.arange(len(order), dtype=np.uint32)
        return reading("stream", stream, lambda: _native.relabel(
            stream, new_bits[order], index_of, _CODE_OF_DTYPE[stored], out_version))
    return _through_raster(stream, old, new, out_dtype, out_version, interval)


def _through_raster(stream: Buffer, old: npt.NDArray[Any], new: list[int],
                    dtype: np.dtype[Any], version: int, interval: int) -> bytes:
    """Decode, look each pixel's label up, encode."""
    from pyrundle import decode, encode

    raster = decode(stream)
    if not len(old):
        raster = raster.astype(dtype)
    elif old.dtype.itemsize <= 2:
        # A lookup table of every bit pattern, indexed by the pixels' own.
        index = np.dtype(f"u{old.dtype.itemsize}")
        lookup = np.zeros(1 << (8 * old.dtype.itemsize), dtype)
        lookup[old.view(index)] = np.array(new, dtype=object).astype(dtype)
        raster = lookup[raster.view(index)]
    elif old.min() >= 0 and old.max() < 1 << 20:
        lookup = np.zeros(int(old.max()) + 1, dtype)
        lookup[old] = np.array(new, dtype=object).astype(dtype)
        raster = lookup[raster]
    else:
        order = np.argsort(old, kind="stable")
        targets = np.array(new, dtype=object)[order].astype(dtype)
        raster = targets[np.searchsorted(old[order], raster)]
    return encode(raster, version=version, key_row_interval=None if version == 1 else interval)
