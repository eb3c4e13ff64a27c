"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
the worked-example streams (read from tests/data/worked_examples.json, the
one place they are written), streams of small encoded masks (synthetic ones
only: the real label images stay outside the project), and raw masks in the
roundtrip target's input form (height byte, then pixels). Run with the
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


def worked_examples() -> list[tuple[np.ndarray, bytes]]:
    """(mask, stream) for each version-1 worked example."""
    examples = json.loads(WORKED_EXAMPLES_FILE.read_text())
    return [(np.array(example["rows"], np.uint8), bytes.fromhex(example["stream"].replace(" ", "")))
            for example in examples if example.get("version", 1) == 1]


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


if __name__ == "__main__":
    main()
