"""The real label images, found and read in place: ``../shared/data/masks``
(8-bit PNGs) and ``../shared/data/masks16`` (16-bit PNGs and uint32 .npy
arrays), relative to the project root, when those folders exist; they are
never copied into the project. The tests read them through this module (the
fixtures in conftest.py skip a test when a folder is absent), and so do the
benchmarks (bench/mask_sets.py). Pillow is imported only when a folder with
images is there."""

from __future__ import annotations

from pathlib import Path

import numpy as np

PROJECT_ROOT = Path(__file__).resolve().parent.parent
REAL_MASKS_DIR = PROJECT_ROOT.parent / "shared" / "data" / "masks"
REAL_MASKS16_DIR = PROJECT_ROOT.parent / "shared" / "data" / "masks16"
LABEL_DTYPES = (np.uint8, np.uint16, np.uint32)


def real_masks() -> dict[str, np.ndarray]:
    """The real label images by file stem, or nothing when the folder is absent."""
    if not REAL_MASKS_DIR.is_dir():
        return {}
    from PIL import Image

    masks = {}
    for path in sorted(REAL_MASKS_DIR.glob("*.png")):
        with Image.open(path) as image:
            array = np.asarray(image)
        if array.ndim == 2 and array.dtype == np.uint8:
            masks[path.stem] = np.ascontiguousarray(array)
    return masks


def real_masks16() -> dict[str, np.ndarray]:
    """The real wide label images by file stem (16-bit PNGs as uint16, .npy
    files as stored: uint32), or nothing when the folder is absent."""
    if not REAL_MASKS16_DIR.is_dir():
        return {}
    from PIL import Image

    masks = {}
    for path in sorted(REAL_MASKS16_DIR.iterdir()):
        if path.suffix == ".png":
            with Image.open(path) as image:
                array = np.asarray(image)
        elif path.suffix == ".npy":
            array = np.load(path, allow_pickle=False)
        else:
            continue
        if array.ndim == 2 and array.dtype in (np.uint16, np.uint32):
            masks[path.stem] = np.ascontiguousarray(array)
    return masks


def small_real_masks(side: int) -> dict[str, np.ndarray]:
    """The real 8-bit and wide masks of at most `side` x `side` pixels, by
    folder and file stem ("masks16/NAME"); larger images are skipped from
    their headers, unread."""
    masks = {}
    for folder in (REAL_MASKS_DIR, REAL_MASKS16_DIR):
        if not folder.is_dir():
            continue
        for path in sorted(folder.iterdir()):
            if path.suffix == ".npy":
                array = np.load(path, mmap_mode="r", allow_pickle=False)
            elif path.suffix == ".png":
                from PIL import Image

                with Image.open(path) as image:
                    if max(image.size) > side:
                        continue
                    array = np.asarray(image)
            else:
                continue
            if array.ndim == 2 and max(array.shape) <= side and array.dtype in LABEL_DTYPES:
                masks[f"{folder.name}/{path.stem}"] = np.ascontiguousarray(array)
    return masks
