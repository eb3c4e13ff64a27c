"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
the worked-example streams (read from tests/data/worked_examples.json, the
one place they are written), streams of small encoded masks (synthetic ones
only: the real label images stay outside the project), and raw masks in the
roundtrip targets' input forms (height byte, then pixels; for version 2
first a label type byte and a key row interval byte). The version-2
targets get every label type, with and without key rows. Run with the
package installed; file names are content hashes, so rerunning adds nothing
twice."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import numpy as np

import pyrundle

HERE = Path(__file__).resolve().parent
WORKED_EXAMPLES_FILE = HERE.parent / "tests" / "data" / "worked_examples.json"


# The label types in the order of their header codes (1 to 9).
LABEL_TYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64,
               np.bool_]


def worked_examples(version: int = 1) -> list[tuple[np.ndarray, bytes]]:
    """(mask, stream) for each worked example of that stream version."""
    examples = json.loads(WORKED_EXAMPLES_FILE.read_text())
    return [(np.array(example["rows"], example.get("dtype", "uint8")),
             bytes.fromhex(example["stream"].replace(" ", "")))
            for example in examples if example.get("version", 1) == version]


def save(target: str, data: bytes) -> None:
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def small_masks() -> list[np.ndarray]:
    rng = np.random.default_rng(1)
    masks = [mask for mask, _ in worked_examples()]
    masks += [rng.integers(0, n, (h, w), dtype=np.uint8)
              for n, h, w in [(2, 4, 9), (3, 8, 8), (256, 5, 7), (4, 1, 40), (5, 40, 1)]]
    masks.append(np.kron(rng.integers(0, 6, (4, 5), dtype=np.uint8), np.ones((6, 5), np.uint8)))
    # Blobs: five labels by the nearest of five random centres.
    centres = rng.uniform(0, 64, (5, 2))
    rows, cols = np.mgrid[0:48, 0:64]
    distances = (rows[..., None] - centres[:, 0]) ** 2 + (cols[..., None] - centres[:, 1]) ** 2
    masks.append(distances.argmin(axis=-1).astype(np.uint8))
    return masks


def masks_of_every_label_type() -> list[np.ndarray]:
    """Small masks of each label type whose labels need the type's full
    width (negative ones for the signed types)."""
    rng = np.random.default_rng(2)
    masks = []
    for dtype in LABEL_TYPES:
        if dtype is np.bool_:
            labels = np.array([False, True], dtype)
        else:
            info = np.iinfo(dtype)
            labels = np.array([0, 1, info.max, info.min, info.max // 3], dtype)
        blocks = labels[rng.integers(0, len(labels), (4, 3))]
        masks.append(np.kron(blocks, np.ones((3, 4), dtype)))  # 12 x 12
        masks.append(labels[rng.integers(0, min(3, len(labels)), (9, 5))])
    return masks


def save_framed_seeds(version: int) -> None:
    """Seeds of the targets of a version with version 2's frame (2 or 3)."""
    decode, roundtrip = f"decode_v{version}", f"roundtrip_v{version}"
    for _, stream in worked_examples(version=version):
        save(decode, stream)
    for mask in masks_of_every_label_type() + small_masks():
        # The round-trip targets take the label type coded 1 + data[0] % 9.
        type_byte = LABEL_TYPES.index(mask.dtype.type)
        for key_row_interval in (0, 1, 3):
            save(decode, pyrundle.encode(mask, version=version, key_row_interval=key_row_interval))
            if mask.shape[0] < 64:
                save(roundtrip, bytes([type_byte, key_row_interval, mask.shape[0]]) + mask.tobytes())
    save(decode, pyrundle.encode(np.zeros((0, 5), np.uint16), version=version))
    save(roundtrip, b"\x02\x00\x00\x05\x00")


def main() -> None:
    for _, stream in worked_examples():
        save("decode", stream)
        save("header", stream)
    for mask in small_masks():
        stream = pyrundle.encode(mask)
        save("decode", stream)
        save("header", stream[:28])
        if mask.shape[0] < 64:
            save("roundtrip", bytes([mask.shape[0]]) + mask.tobytes())
    save("decode", pyrundle.encode(np.zeros((0, 5), np.uint8)))
    save("roundtrip", b"\x00\x05")
    save_framed_seeds(2)
    save_framed_seeds(3)


if __name__ == "__main__":
    main()
