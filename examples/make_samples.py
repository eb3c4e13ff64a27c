"""Makes a folder of sample label images for the command-line session:
segmentations of the photographs that scikit-image ships with (no download),
some semantic (a few classes by multi-level thresholding) and some instance
maps (superpixels), saved as grey or palette PNGs."""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from PIL import Image
from skimage import color, data, filters, segmentation, transform


def semantic(image: np.ndarray, classes: int) -> np.ndarray:
    grey = color.rgb2gray(image) if image.ndim == 3 else image
    thresholds = filters.threshold_multiotsu(grey, classes=classes)
    return np.digitize(grey, bins=thresholds).astype(np.uint8)


def superpixels(image: np.ndarray, segments: int) -> np.ndarray:
    labels = segmentation.slic(image, n_segments=segments, compactness=10, start_label=0,
                               channel_axis=-1 if image.ndim == 3 else None)
    return (labels % 256).astype(np.uint8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder", type=Path)
    folder = parser.parse_args().folder
    folder.mkdir(parents=True, exist_ok=True)
    photos = {"astronaut": data.astronaut(), "coffee": data.coffee(), "chelsea": data.chelsea(),
              "camera": data.camera(), "coins": data.coins(), "rocket": data.rocket()}
    for name, photo in photos.items():
        Image.fromarray(semantic(photo, 4)).save(folder / f"{name}_classes.png")
        instances = Image.frombytes("P", photo.shape[1::-1], superpixels(photo, 200).tobytes())
        instances.putpalette(np.random.default_rng(0).integers(0, 256, 768, np.uint8).tolist())
        instances.save(folder / f"{name}_superpixels.png")
    big = transform.resize(data.astronaut(), (2048, 2048), order=0, preserve_range=True)
    Image.fromarray(semantic(big.astype(np.uint8), 5)).save(folder / "astronaut_2048_classes.png")
    np.save(folder / "coins_mask.npy", (semantic(data.coins(), 2) > 0).astype(np.uint8))
    print(f"sample label images in {folder}: {len(list(folder.iterdir()))} files")


if __name__ == "__main__":
    main()
