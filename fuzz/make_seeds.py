"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
the worked-example streams, streams of small encoded masks (synthetic
ones only: the real label images stay outside the project), and raw masks in the
roundtrip target's input form (height byte, then pixels). Run with the
package installed; file names are content hashes, so rerunning adds nothing
twice."""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "bench"))

import pyrundle  # noqa: E402
from conftest import WORKED_EXAMPLES, worked_example_stream  # noqa: E402
import mask_sets  # noqa: E402


def save(target: str, data: bytes) -> None:
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def small_masks() -> list[np.ndarray]:
    rng = np.random.default_rng(1)
    masks = [np.array(rows, np.uint8) for rows, _ in WORKED_EXAMPLES.values()]
    masks += [rng.integers(0, n, (h, w), dtype=np.uint8)
              for n, h, w in [(2, 4, 9), (3, 8, 8), (256, 5, 7), (4, 1, 40), (5, 40, 1)]]
    masks.append(np.kron(rng.integers(0, 6, (4, 5), dtype=np.uint8), np.ones((6, 5), np.uint8)))
    masks.append(mask_sets.smooth_label_map(48, 64, 5, seed=4))
    return masks


def main() -> None:
    for _, stream_hex in WORKED_EXAMPLES.values():
        stream = worked_example_stream(stream_hex)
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
