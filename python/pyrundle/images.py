"""Label images in and out: PNG, TIFF and BMP through Pillow (the optional
``images`` extra), ``.npy`` through NumPy, and a colour preview. Only
regular files are read; a mask with more pixels than a given limit is
refused from the file's header, before its pixels are read."""

from __future__ import annotations

import colorsys
import os
from contextlib import contextmanager
from types import ModuleType
from typing import IO, TYPE_CHECKING, Any

import numpy as np

import pyrundle
from pyrundle.files import FileName, PathArgument, file_name, open_for_reading, shown

if TYPE_CHECKING:
    from collections.abc import Iterator

    import numpy.typing as npt

IMAGE_SUFFIXES = (".png", ".tif", ".tiff", ".bmp")
NUMPY_SUFFIX = ".npy"
MASK_SUFFIXES = IMAGE_SUFFIXES + (NUMPY_SUFFIX,)

#: Pillow's default limit on the pixels of an image it opens.
PILLOW_MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3


class LabelImageError(ValueError):
    """A file that cannot be read or written as a single-channel label
    image. ``reason`` says why; ``filename`` names the file, when known."""

    def __init__(self, reason: str, filename: FileName | None = None) -> None:
        super().__init__(reason if filename is None else f"{shown(filename)}: {reason}")
        self.reason = reason
        self.filename = filename


def _pillow() -> ModuleType:
    try:
        from PIL import Image
    except ImportError:
        raise LabelImageError(
            "PNG, TIFF and BMP images need Pillow: pip install 'pyrundle[images]'") from None
    return Image


@contextmanager
def pillow_limit_lifted() -> Iterator[None]:
    """Lifts Pillow's own, process-wide limit on image pixels for the time
    of the block (when Pillow is installed), so that a caller's max_pixels
    is the only limit: the command line uses it around a run."""
    try:
        from PIL import Image
    except ImportError:
        yield
        return
    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def _check_shape(shape: tuple[int, ...], dtype: np.dtype[Any], max_pixels: int | None) -> None:
    if len(shape) != 2 or dtype.itemsize != 1:
        raise LabelImageError(f"a label mask is 2-D with one-byte elements, got shape {shape} "
                              f"of {dtype}")
    try:
        pyrundle.check_pixels(shape, max_pixels)
    except ValueError as error:
        raise LabelImageError(str(error)) from None


def _load_npy(handle: IO[bytes], max_pixels: int | None) -> npt.NDArray[Any]:
    """The array of a .npy file, its header checked before its data is read."""
    # Typed loosely: NumPy 1.x ships these functions without annotations.
    npy: Any = np.lib.format
    try:
        version = npy.read_magic(handle)
    except ValueError as error:  # an empty file, an .npz archive, anything else
        raise LabelImageError(f"not a .npy array ({error})") from None
    header_readers = {(1, 0): npy.read_array_header_1_0, (2, 0): npy.read_array_header_2_0}
    if version not in header_readers:
        raise LabelImageError(f".npy format version {version[0]}.{version[1]} is not supported")
    shape, _, dtype = header_readers[version](handle)
    _check_shape(shape, dtype, max_pixels)
    handle.seek(0)
    array: npt.NDArray[Any] = npy.read_array(handle, allow_pickle=False)
    return array


def _load_image(handle: IO[bytes], max_pixels: int | None) -> npt.NDArray[Any]:
    """The pixels of a single-channel or palette image, its size checked
    before its pixels are decoded."""
    image_module = _pillow()
    try:
        opened = image_module.open(handle)
    except image_module.UnidentifiedImageError:
        raise LabelImageError("not an image Pillow can read") from None
    with opened as image:
        if image.mode not in ("L", "P", "1"):
            raise LabelImageError(
                f"mode {image.mode} is not a single-channel 8-bit label image (L, P or 1)")
        _check_shape(image.size[::-1], np.dtype(np.uint8), max_pixels)
        return np.asarray(image)


def load_mask(path: PathArgument, max_pixels: int | None = None) -> npt.NDArray[np.uint8]:
    """A 2-D uint8 label mask from a single-channel or palette image, or
    from a .npy array of one-byte elements (bool and int8 are kept as
    their bytes). `path` is any file name; only a regular file is read.

    `max_pixels` (None: no limit of its own) refuses a larger mask from the
    file's header, before its pixels are read. Pillow's own process-wide
    limit (PIL.Image.MAX_IMAGE_PIXELS) applies to images as well, unless it
    is lifted (see pillow_limit_lifted)."""
    name = file_name(path)
    suffix = os.path.splitext(os.fsdecode(name))[1].lower()
    if suffix not in MASK_SUFFIXES:
        raise LabelImageError(f"unknown mask format (use {', '.join(MASK_SUFFIXES)})", name)
    with open_for_reading(name) as handle:
        try:
            array = (_load_npy if suffix == NUMPY_SUFFIX else _load_image)(handle, max_pixels)
        except LabelImageError as error:
            raise LabelImageError(error.reason, name) from None
    _check_shape(array.shape, array.dtype, None)
    return np.ascontiguousarray(array).view(np.uint8)


def save_mask(mask: npt.NDArray[np.uint8], file: IO[bytes], suffix: str) -> None:
    """Writes the mask into a binary file as a grey PNG (mode L, pixel
    values unchanged) or .npy, as `suffix` says."""
    if suffix == NUMPY_SUFFIX:
        np.save(file, mask, allow_pickle=False)
    elif suffix == ".png":
        height, width = mask.shape
        if mask.size == 0:
            raise LabelImageError(
                f"a mask without pixels ({height}x{width}) cannot be a PNG; use .npy")
        _pillow().frombytes("L", (width, height), mask.tobytes()).save(file, format="PNG")
    else:
        raise LabelImageError(f"cannot write {suffix or 'files without a suffix'} "
                              "(use .png or .npy)")


def preview_palette() -> list[int]:
    """256 colours: label 0 black, the others spread over the hue circle by
    the golden ratio so that neighbouring labels differ clearly."""
    palette = [0, 0, 0]
    for label in range(1, 256):
        hue = (label * 0.618033988749895) % 1.0
        lightness = 0.45 + 0.2 * ((label // 7) % 2)
        red, green, blue = colorsys.hls_to_rgb(hue, lightness, 0.85)
        palette += [round(255 * red), round(255 * green), round(255 * blue)]
    return palette


def save_preview(mask: npt.NDArray[np.uint8], file: IO[bytes]) -> None:
    """Writes a palette PNG into a binary file: its pixel indices are the
    labels, coloured for the eye."""
    height, width = mask.shape
    image = _pillow().frombytes("P", (width, height), mask.tobytes())
    image.putpalette(preview_palette())
    image.save(file, format="PNG")
