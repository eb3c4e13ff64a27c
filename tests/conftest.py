from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

# True when the suite runs against the AddressSanitizer build, whose
# allocator quarantines freed memory and reserves terabytes of shadow space.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")

REAL_MASKS_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "data" / "masks"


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
    module, the package, NumPy and the modules named in `imports` (comma
    separated) are imported before that, wherever they are installed."""
    preamble = (f"import os, numpy, _pyrundle, pyrundle{', ' if imports else ''}{imports}\n"
                "_pyrundle.decode(_pyrundle.encode(numpy.zeros((1, 1), numpy.uint8)))\n"
                "if os.geteuid() == 0:\n"
                "    os.setgroups([]); os.setgid(65534); os.setuid(65534)\n")
    return subprocess.run([sys.executable, "-c", preamble + code], capture_output=True,
                          text=True, timeout=60)


@pytest.fixture(scope="session")
def real_masks() -> dict[str, np.ndarray]:
    """The real label images, read in place; the test skips without them."""
    if not REAL_MASKS_DIR.is_dir():
        pytest.skip(f"real masks folder {REAL_MASKS_DIR} is absent")
    Image = pytest.importorskip("PIL.Image")
    masks = {}
    for path in sorted(REAL_MASKS_DIR.glob("*.png")):
        with Image.open(path) as image:
            masks[path.name] = np.asarray(image)
    return masks


# The worked examples: mask rows and the whole stream they encode to.
WORKED_EXAMPLES = {
    "3x4 three values, straddling run length": (
        [[0, 9, 3, 0], [0, 3, 9, 0], [0, 3, 9, 0]],
        "726E646C 01020303 03000000 03000000 04000000 000309 24A610A5C0 0000000000000000",
    ),
    "3x4 unchanged runs widen the fields": (
        [[1, 1, 4, 4], [1, 1, 4, 4], [1, 4, 4, 4]],
        "726E646C 01010302 02000000 03000000 04000000 0104525106000000",
    ),
    "1x1 holding 42": ([[42]], "726E646C 01000101 01000000 01000000 01000000 2A03000000000000"),
    "1x1 holding 7": ([[7]], "726E646C 01000101 01000000 01000000 01000000 0703000000000000"),
    "3x5 holding 4": (
        [[4] * 5] * 3,
        "726E646C 01000301 01000000 03000000 05000000 040B000000000000",
    ),
    "2x3 holding 5": (
        [[5] * 3] * 2,
        "726E646C 01000201 01000000 02000000 03000000 0507000000000000",
    ),
    "1x2 table ascending": (
        [[9, 3]],
        "726E646C 01010102 02000000 01000000 02000000 03092E0000000000",
    ),
    "3x2 fields fill the payload exactly": (
        [[0, 1], [1, 2], [5, 5]],
        "726E646C 01020202 04000000 03000000 02000000 00010205524961B1",
    ),
    "1x7 symbol index straddles words": (
        [[0, 1, 2, 3, 4, 5, 6]],
        "726E646C 01030103 07000000 01000000 07000000 00010203040506C7 D4E5760000000000",
    ),
}


def worked_example_stream(hex_text: str) -> bytes:
    return bytes.fromhex(hex_text.replace(" ", ""))
