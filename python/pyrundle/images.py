"""Label images in and out: PNG, TIFF and BMP through Pillow (the optional
``images`` extra), ``.npy`` through NumPy, and a colour preview."""

from __future__ import annotations

import colorsys
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

IMAGE_SUFFIXES = (".png", ".tif", ".tiff", ".bmp")
NUMPY_SUFFIX = ".npy"
MASK_SUFFIXES = IMAGE_SUFFIXES + (NUMPY_SUFFIX,)


class LabelImageError(ValueError):
    """A file that cannot be read or written as a single-channel label image."""


def _pillow() -> ModuleType:
    try:
        from PIL import Image
    except ImportError:
        raise LabelImageError(
            "PNG, TIFF and BMP images need Pillow: pip install 'pyrundle[images]'") from None
    return Image


def load_mask(path: Path) -> npt.NDArray[np.uint8]:
    """A 2-D uint8 label mask from a single-channel or palette image, or
    from a .npy array of one-byte elements (bool and int8 are kept as
    their bytes)."""
    suffix = path.suffix.lower()
    if suffix == NUMPY_SUFFIX:
        array = np.load(path, allow_pickle=False)
    elif suffix in IMAGE_SUFFIXES:
        image_module = _pillow()
        with image_module.open(path) as image:
            if image.mode not in ("L", "P", "1"):
                raise LabelImageError(
                    f"{path}: mode {image.mode} is not a single-channel 8-bit label image "
                    "(L, P or 1)")
            array = np.asarray(image)
    else:
        raise LabelImageError(f"{path}: unknown mask format (use {', '.join(MASK_SUFFIXES)})")
    if array.ndim != 2 or array.dtype.itemsize != 1:
        raise LabelImageError(
            f"{path}: a label mask is 2-D with one-byte elements, got shape {array.shape} "
            f"of {array.dtype}")
    return np.ascontiguousarray(array).view(np.uint8)


def save_mask(mask: npt.NDArray[np.uint8], path: Path, suffix: str) -> None:
    """Writes the mask as a grey PNG (mode L, pixel values unchanged) or .npy."""
    if suffix == NUMPY_SUFFIX:
        with open(path, "wb") as handle:
            np.save(handle, mask, allow_pickle=False)
    elif suffix == ".png":
        height, width = mask.shape
        if mask.size == 0:
            raise LabelImageError(
                f"a mask without pixels ({height}x{width}) cannot be a PNG; use .npy")
        _pillow().frombytes("L", (width, height), mask.tobytes()).save(path, format="PNG")
    else:
        raise LabelImageError(f"cannot write {suffix} files (use .png or .npy)")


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


def save_preview(mask: npt.NDArray[np.uint8], path: Path) -> None:
    """A palette PNG whose pixel indices are the labels, coloured for the eye."""
    height, width = mask.shape
    image = _pillow().frombytes("P", (width, height), mask.tobytes())
    image.putpalette(preview_palette())
    image.save(path, format="PNG")
