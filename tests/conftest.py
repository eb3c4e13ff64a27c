from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import real_masks as real_mask_folders

# True when the suite runs against the AddressSanitizer build, whose
# allocator quarantines freed memory and reserves terabytes of shadow space.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def shared_folder():
    """A folder that every user may enter, for files an unprivileged child
    process must reach."""
    folder = Path(tempfile.mkdtemp(prefix="rundle-"))
    folder.chmod(0o755)
    yield folder
    for path in folder.rglob("*"):
        path.chmod(0o700)
    shutil.rmtree(folder)


def run_unprivileged(code: str, imports: str = "") -> subprocess.CompletedProcess[str]:
    """Runs Python code in a child process that cannot override file
    permissions: as root, it first gives up root for the nobody user. The
    module, the package, NumPy, locale (which argparse loads lazily from
    Python 3.13 on) and the modules named in `imports` (comma separated) are
    imported before that, wherever they are installed: the interpreter's own
    library may lie where that user cannot read."""
    preamble = (f"import os, locale, numpy, _pyrundle, pyrundle{', ' if imports else ''}{imports}\n"
                "_pyrundle.decode(_pyrundle.encode(numpy.zeros((1, 1), numpy.uint8)))\n"
                "if os.geteuid() == 0:\n"
                "    os.setgroups([]); os.setgid(65534); os.setuid(65534)\n")
    return subprocess.run([sys.executable, "-c", preamble + code], capture_output=True,
                          text=True, timeout=60)


@pytest.fixture(scope="session")
def real_masks() -> dict[str, np.ndarray]:
    """The real label images, read in place (tests/real_masks.py); the
    test skips without them."""
    pytest.importorskip("PIL.Image")
    masks = real_mask_folders.real_masks()
    if not masks:
        pytest.skip(f"real masks folder {real_mask_folders.REAL_MASKS_DIR} is absent")
    return masks


@pytest.fixture(scope="session")
def real_masks16() -> dict[str, np.ndarray]:
    """The real wide label images (uint16 PNGs, uint32 .npy files), read in
    place like the 8-bit ones; the test skips without them."""
    pytest.importorskip("PIL.Image")
    masks = real_mask_folders.real_masks16()
    if not masks:
        pytest.skip(f"real wide masks folder {real_mask_folders.REAL_MASKS16_DIR} is absent")
    return masks


# Two of the smaller real 16-bit instance maps (a 16-bit PNG of 329 nuclei
# and a uint32 .npy of EM body ids above 65535): enough to take every path
# of the wide labels while the tests stay quick.
REAL_MASKS16_FILES = ("dsb2018_stage1test_432f367a.png", "neuroproof_fibsem_gt_bodies_z125.npy")


@pytest.fixture(scope="session")
def real_masks16_files() -> dict[str, Path]:
    """The files of two real wide instance maps (see REAL_MASKS16_FILES),
    read in place; the test skips without them."""
    paths = {name: real_mask_folders.REAL_MASKS16_DIR / name for name in REAL_MASKS16_FILES}
    missing = [name for name, path in paths.items() if not path.is_file()]
    if missing:
        pytest.skip(f"real 16-bit masks {', '.join(missing)} absent from "
                    f"{real_mask_folders.REAL_MASKS16_DIR}")
    return paths


@pytest.fixture(scope="session")
def real_instance_maps(real_masks16_files) -> dict[str, np.ndarray]:
    """The arrays of the real wide instance maps: the 16-bit PNG read by
    Pillow (as uint16), the .npy by NumPy."""
    from PIL import Image

    maps = {}
    for name, path in real_masks16_files.items():
        if path.suffix == ".npy":
            maps[name] = np.load(path)
        else:
            with Image.open(path) as image:
                maps[name] = np.asarray(image).astype(np.uint16)
    return maps


# The worked examples: mask rows and the whole stream they encode to (hex,
# spaces allowed), in one data file that the tests, the model check and the
# fuzz seed corpora all read. An entry without a "version" is a version-1
# stream of uint8 labels; a version-2 or version-3 entry also names its
# dtype and key_row_interval.
WORKED_EXAMPLES_FILE = Path(__file__).resolve().parent / "data" / "worked_examples.json"
ALL_WORKED_EXAMPLES = json.loads(WORKED_EXAMPLES_FILE.read_text())
WORKED_EXAMPLES = {example["name"]: (example["rows"], example["stream"])
                   for example in ALL_WORKED_EXAMPLES if example.get("version", 1) == 1}
WORKED_EXAMPLES_V2 = {example["name"]: example
                      for example in ALL_WORKED_EXAMPLES if example.get("version", 1) == 2}
WORKED_EXAMPLES_V3 = {example["name"]: example
                      for example in ALL_WORKED_EXAMPLES if example.get("version", 1) == 3}


def worked_example_stream(hex_text: str) -> bytes:
    return bytes.fromhex(hex_text.replace(" ", ""))


#: Every label dtype a stream can carry.
LABEL_DTYPES = [np.dtype(kind) for kind in (np.uint8, np.uint16, np.uint32, np.uint64,
                                            np.int8, np.int16, np.int32, np.int64)]


def instance_map(dtype, shape=(37, 53), seed=3) -> np.ndarray:
    """A mask of blocks and a band of noise whose labels span the dtype:
    0, its least and greatest values (negative ones for signed types, beyond
    2**32 for 64-bit ones) and values between."""
    limits = np.iinfo(dtype)
    values = {0, 1, 7, limits.max, limits.min, limits.max // 3, limits.min // 2, limits.max - 1}
    palette = np.array(sorted(values), dtype)
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, len(palette), (-(-shape[0] // 4), -(-shape[1] // 5)))
    mask = palette[blocks].repeat(4, axis=0).repeat(5, axis=1)[:shape[0], :shape[1]].copy()
    mask[shape[0] // 2] = palette[rng.integers(0, len(palette), shape[1])]
    return mask


def with_flipped_payload_bit(stream: bytes, bit: int = 3) -> bytes:
    """A version-2 stream with one bit of its payload's first byte (the
    symbol table) flipped: only the checksum can tell."""
    damaged = bytearray(stream)
    damaged[24] ^= 1 << bit
    return bytes(damaged)
