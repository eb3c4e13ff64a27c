"""The masks that the benchmark and the example job run on.

Real label images are read in place from ``../shared/data/masks`` (relative
to the project root) when that folder exists; they are never copied into the
project. Synthetic masks are made here, deterministically from a seed.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

PROJECT_ROOT = Path(__file__).resolve().parent.parent
REAL_MASKS_DIR = PROJECT_ROOT.parent / "shared" / "data" / "masks"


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


def smooth_label_map(height: int, width: int, labels: int, seed: int) -> np.ndarray:
    """A label map of smooth blobs: each pixel takes the label of the nearest
    of a few random centres under a wavy distortion, like a segmentation of
    a natural scene."""
    rng = np.random.default_rng(seed)
    rows = np.arange(height, dtype=np.float32)[:, None]
    cols = np.arange(width, dtype=np.float32)[None, :]
    best = np.full((height, width), np.inf, dtype=np.float32)
    mask = np.zeros((height, width), dtype=np.uint8)
    for label in range(labels):
        cy, cx = rng.uniform(0, height), rng.uniform(0, width)
        wave = 40 * np.sin(rows / rng.uniform(30, 120) + cols / rng.uniform(30, 120))
        distance = np.hypot(rows - cy, cols - cx) * rng.uniform(0.6, 1.4) + wave
        closer = distance < best
        best[closer] = distance[closer]
        mask[closer] = label
    return mask


def synthetic_masks() -> dict[str, np.ndarray]:
    """Large smooth label maps, an empty mask and a noise mask."""
    rng = np.random.default_rng(7)
    return {
        "smooth_1024x2048_2labels": smooth_label_map(1024, 2048, 2, seed=1),
        "smooth_1024x2048_20labels": smooth_label_map(1024, 2048, 20, seed=2),
        "smooth_2048x2048_8labels": smooth_label_map(2048, 2048, 8, seed=3),
        "empty_1024x1024": np.zeros((1024, 1024), dtype=np.uint8),
        "noise_512x512_4labels": rng.integers(0, 4, (512, 512), dtype=np.uint8),
    }


def all_masks() -> dict[str, np.ndarray]:
    return {**real_masks(), **synthetic_masks()}


SYNTHETIC = "synthetic"


def classed_masks(quick: bool = False) -> list[tuple[str, str, np.ndarray]]:
    """(class, name, mask) of every benchmark mask. A real mask's class is
    its source, the file-name prefix before the first underscore; the
    generated ones form the class "synthetic". Quick: the first real mask of
    each class and the two smallest synthetic ones."""
    real = [(name.split("_", 1)[0], name, mask) for name, mask in real_masks().items()]
    synthetic = [(SYNTHETIC, name, mask) for name, mask in synthetic_masks().items()]
    if quick:
        firsts = {}
        for item in real:
            firsts.setdefault(item[0], item)
        real = list(firsts.values())
        synthetic = sorted(synthetic, key=lambda item: item[2].size)[:2]
    return real + synthetic


# Labels change every RUN_LENGTH pixels along the one line of these masks.
LINE_PIXELS, RUN_LENGTH = 2_000_000, 1000


def tall_and_wide() -> tuple[np.ndarray, np.ndarray]:
    """The same content as a LINE_PIXELS x 1 and a 1 x LINE_PIXELS mask: a
    label sequence 0, 1, ..., 255, 0, 1, ... with a new label every
    RUN_LENGTH pixels."""
    line = np.repeat(np.arange(LINE_PIXELS // RUN_LENGTH) % 256, RUN_LENGTH).astype(np.uint8)
    return line.reshape(-1, 1), line.reshape(1, -1)


def tiny_mask() -> np.ndarray:
    """An 8 x 8 mask of two labels split along the anti-diagonal."""
    return (np.add.outer(np.arange(8), np.arange(8)) >= 8).astype(np.uint8)
