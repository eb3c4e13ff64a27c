"""Label images in and out: PNG and BMP through Pillow, TIFF through
tifffile (both the optional ``images`` extra), ``.npy`` through NumPy, and a
colour preview. Labels keep their width: a 16-bit PNG gives uint16 labels,
a TIFF or .npy any integer label dtype. Only regular files are read; a mask
with more pixels than a given limit is refused from the file's header,
before its pixels are read."""

from __future__ import annotations

import colorsys
import io
import os
from contextlib import contextmanager
from types import ModuleType
from typing import IO, TYPE_CHECKING, Any

import numpy as np

import pyrundle
from pyrundle.files import FileName, PathArgument, file_name, open_for_reading, shown
from pyrundle.labels import LABEL_DTYPES, label_type_code

if TYPE_CHECKING:
    from collections.abc import Iterator

    import numpy.typing as npt

IMAGE_SUFFIXES = (".png", ".tif", ".tiff", ".bmp")
TIFF_SUFFIXES = (".tif", ".tiff")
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


class MissingExtraError(LabelImageError):
    """A label image that needs a package of an extra that is not
    installed: the same reason for every such file."""


def _pillow() -> ModuleType:
    try:
        from PIL import Image
    except ImportError:
        raise MissingExtraError(
            "PNG and BMP images need Pillow: pip install 'pyrundle[images]'") from None
    return Image


def _tifffile() -> ModuleType:
    try:
        import tifffile
    except ImportError:
        raise MissingExtraError(
            "TIFF images need tifffile: pip install 'pyrundle[images]'") from None
    return tifffile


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
    if len(shape) != 2 or label_type_code(dtype) is None:
        raise LabelImageError(f"a label mask is 2-D with integer labels ({LABEL_DTYPES}), got "
                              f"shape {shape} of {dtype}")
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


#: Pillow's single-channel modes and the labels they hold.
_PILLOW_LABEL_MODES = {"1": np.uint8, "L": np.uint8, "P": np.uint8, "I;16": np.uint16,
                       "I;16L": np.uint16, "I;16B": np.uint16, "I": np.int32}


def _load_image(handle: IO[bytes], max_pixels: int | None) -> npt.NDArray[Any]:
    """The pixels of a single-channel or palette image, its size checked
    before its pixels are decoded. 16-bit grey images keep their 16 bits;
    Pillow may open a 16-bit PNG as 32-bit mode I, whose pixels then go
    back to uint16 (a PNG has no wider grey)."""
    image_module = _pillow()
    try:
        opened = image_module.open(handle)
    except image_module.UnidentifiedImageError:
        raise LabelImageError("not an image Pillow can read") from None
    with opened as image:
        if image.mode not in _PILLOW_LABEL_MODES:
            raise LabelImageError(f"mode {image.mode} is not a single-channel label image "
                                  f"({', '.join(_PILLOW_LABEL_MODES)})")
        dtype = np.dtype(np.uint16 if image.format == "PNG" and image.mode == "I"
                         else _PILLOW_LABEL_MODES[image.mode])
        _check_shape(image.size[::-1], dtype, max_pixels)
        return np.asarray(image).astype(dtype.newbyteorder("="), copy=False)


def _load_tiff(handle: IO[bytes], max_pixels: int | None) -> npt.NDArray[Any]:
    """The pixels of a TIFF holding one 2-D image of integer labels, its
    shape and type checked before its pixels are read."""
    tifffile = _tifffile()
    try:
        with tifffile.TiffFile(handle, name="label image") as tiff:
            series = tiff.series
            if not series:
                raise LabelImageError("not a TIFF image tifffile can read (no image found)")
            if len(series) != 1:
                raise LabelImageError(f"a label TIFF holds one image, this one {len(series)}")
            _check_shape(series[0].shape, series[0].dtype, max_pixels)
            pixels: npt.NDArray[Any] = series[0].asarray()
            return pixels
    except tifffile.TiffFileError as error:
        raise LabelImageError(f"not a TIFF image tifffile can read ({error})") from None


def load_mask(path: PathArgument, max_pixels: int | None = None) -> npt.NDArray[Any]:
    """A 2-D label mask from a single-channel or palette image (uint8, or
    uint16 from a 16-bit image), a TIFF or a .npy array of integer labels
    (their dtype kept, bool too). `path` is any
    file name; only a regular file is read.

    `max_pixels` (None: no limit of its own) refuses a larger mask from the
    file's header, before its pixels are read. Pillow's own process-wide
    limit (PIL.Image.MAX_IMAGE_PIXELS) applies to images as well, unless it
    is lifted (see pillow_limit_lifted)."""
    name = file_name(path)
    suffix = os.path.splitext(os.fsdecode(name))[1].lower()
    if suffix not in MASK_SUFFIXES:
        raise LabelImageError(f"unknown mask format (use {', '.join(MASK_SUFFIXES)})", name)
    loader = (_load_npy if suffix == NUMPY_SUFFIX else
              _load_tiff if suffix in TIFF_SUFFIXES else _load_image)
    with open_for_reading(name) as handle:
        try:
            array = loader(handle, max_pixels)
        except LabelImageError as error:
            raise type(error)(error.reason, name) from None
    return _label_array(array)


def _label_array(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    _check_shape(array.shape, array.dtype, None)
    return np.ascontiguousarray(array)


def load_mask_bytes(data: bytes, max_pixels: int | None = None) -> npt.NDArray[Any]:
    """A label mask from the bytes of a file that has no name to say its
    format (standard input): a .npy array, a TIFF or another image, told
    apart by their first bytes; otherwise as load_mask."""
    loader = (_load_npy if data.startswith(b"\x93NUMPY") else
              _load_tiff if data[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+") else
              _load_image)
    return _label_array(loader(io.BytesIO(data), max_pixels))


#: Pillow's mode of a grey PNG of each dtype.
_PNG_MODES = {np.dtype(np.uint8): "L", np.dtype(np.uint16): "I;16", np.dtype(np.bool_): "L"}


def save_mask(mask: npt.NDArray[Any], file: IO[bytes], suffix: str) -> None:
    """Writes the mask into a binary file as .npy, a grey PNG (8 or 16 bits,
    pixel values unchanged; uint8, uint16 and bool masks, bool as 0 and 1)
    or a TIFF (any
    label dtype), as `suffix` says."""
    if suffix == NUMPY_SUFFIX:
        np.save(file, mask, allow_pickle=False)
        return
    if suffix not in (".png", *TIFF_SUFFIXES):
        raise LabelImageError(f"cannot write {suffix or 'files without a suffix'} "
                              "(use .png, .tif or .npy)")
    height, width = mask.shape
    kind = "a PNG" if suffix == ".png" else "a TIFF"
    if mask.size == 0:
        raise LabelImageError(
            f"a mask without pixels ({height}x{width}) cannot be {kind}; use .npy")
    if suffix != ".png":
        # Through memory: tifffile wants a file with a name, and ours is a
        # descriptor's.
        image = io.BytesIO()
        _tifffile().imwrite(image, mask)
        file.write(image.getbuffer())
        return
    mode = _PNG_MODES.get(mask.dtype)
    if mode is None:
        raise LabelImageError(f"a {mask.dtype} mask cannot be a PNG (uint8, uint16 or bool grey); "
                              "use .tif or .npy")
    stored = np.uint8 if mask.dtype == np.bool_ else mask.dtype.newbyteorder("<")
    pixels = mask.astype(stored, copy=False).tobytes()
    _pillow().frombytes(mode, (width, height), pixels).save(file, format="PNG")


#: Fibonacci hashing's multiplier: 2**64 divided by the golden ratio.
_GOLDEN = 0x9E3779B97F4A7C15


def label_colour(label: int) -> tuple[int, int, int]:
    """The preview's colour of a label: 0 black, any other spread over the
    hue circle by the golden ratio (exactly, in 64-bit integers, so labels
    far beyond 255 get hues of their own too) so that neighbouring labels
    differ clearly."""
    if label == 0:
        return 0, 0, 0
    hue = (label * _GOLDEN % 2**64) / 2**64
    lightness = 0.45 + 0.2 * ((label // 7) % 2)
    red, green, blue = colorsys.hls_to_rgb(hue, lightness, 0.85)
    return round(255 * red), round(255 * green), round(255 * blue)


def preview_palette() -> list[int]:
    """The colours of labels 0 to 255, as a palette of 768 values."""
    return [value for label in range(256) for value in label_colour(label)]


def save_preview(mask: npt.NDArray[Any], file: IO[bytes]) -> None:
    """Writes a colour PNG of the labels into a binary file: a palette image
    whose pixel indices are the labels for one-byte masks, an RGB image for
    wider ones, each label in its own colour."""
    height, width = mask.shape
    if mask.dtype.itemsize == 1:
        image = _pillow().frombytes("P", (width, height), mask.tobytes())
        image.putpalette(preview_palette())
    else:
        values, inverse = np.unique(mask, return_inverse=True)
        colours = np.array([label_colour(int(value)) for value in values], np.uint8)
        rgb = colours[inverse.reshape(mask.shape)]
        image = _pillow().frombytes("RGB", (width, height), rgb.tobytes())
    image.save(file, format="PNG")
