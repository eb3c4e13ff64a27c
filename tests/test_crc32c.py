"""The CRC-32C that ends a version-2 stream, through the test-only core
module: the published check values and agreement with a reference library
over every short length at every alignment and across the interleaved
kernel's block boundaries, under each kernel the CPU allows."""

from __future__ import annotations

import os
import pickle
import platform
import subprocess
import sys
from pathlib import Path

import google_crc32c
import numpy as np
import pytest

# (case, input, CRC-32C): the check value of the algorithm's catalogue entry
# and the iSCSI test vectors (RFC 3720, B.4).
KNOWN_VECTORS = [
    ("no bytes", b"", 0x00000000),
    ("check string 123456789", b"123456789", 0xE3069283),
    ("32 zero bytes", bytes(32), 0x8A9136AA),
    ("32 bytes 0xFF", b"\xff" * 32, 0x62A8AB43),
    ("bytes 0 to 31 ascending", bytes(range(32)), 0x46DD794E),
    ("bytes 31 to 0 descending", bytes(range(31, -1, -1)), 0x113FDB5C),
]

# The interleaved kernel runs blocks of three lanes of 4096 bytes, then of
# three lanes of 256 bytes, then one chain of 8-byte words and single bytes.
BLOCKS = (3 * 4096, 3 * 256)
BOUNDARY_LENGTHS = sorted({count * block + delta
                           for block in BLOCKS for count in (1, 2)
                           for delta in (-9, -8, -1, 0, 1, 7, 8, 9)}
                          | {BLOCKS[0] + BLOCKS[1] + 5, 2 * BLOCKS[0] + 3 * BLOCKS[1] - 1})

# Computes the CRC-32C of each (alignment, content) case read from standard
# input, with the content placed that many bytes past an 8-byte boundary;
# prints the kernel in use, then the values.
CHECK = """
import pickle, sys
import numpy as np
import _rundle_testing as core
cases = pickle.load(sys.stdin.buffer)
values = []
for alignment, content in cases:
    storage = np.zeros(len(content) + 16, np.uint8)
    start = -storage.ctypes.data % 8 + alignment
    storage[start:start + len(content)] = np.frombuffer(content, np.uint8)
    values.append(core.crc32c(memoryview(storage)[start:start + len(content)]))
print(core.crc32c_kernel_name())
print(*values)
"""


def cpu_has_sse42() -> bool:
    """True on an x86-64 Linux CPU that reports SSE4.2."""
    cpuinfo = Path("/proc/cpuinfo")
    if platform.machine().lower() not in ("x86_64", "amd64") or not cpuinfo.exists():
        return False
    return any(line.startswith("flags") and "sse4_2" in line.split()
               for line in cpuinfo.read_text().splitlines())


def reference_cases() -> list[tuple[str, int, bytes]]:
    """(case, alignment, random content): every length 0..300 at every
    alignment 0..7, the block boundaries at two alignments, and 1 MiB."""
    rng = np.random.default_rng(3720)
    cases = [(f"{length} bytes at +{alignment}", alignment, rng.bytes(length))
             for length in range(301) for alignment in range(8)]
    cases += [(f"{length} bytes at +{alignment}", alignment, rng.bytes(length))
              for length in BOUNDARY_LENGTHS for alignment in (0, 5)]
    cases += [(f"1 MiB at +{alignment}", alignment, rng.bytes(1 << 20)) for alignment in (0, 3)]
    return cases


REFERENCE_CASES = reference_cases()
ALL_CASES = [(case, 0, content) for case, content, _ in KNOWN_VECTORS] + REFERENCE_CASES


@pytest.fixture(scope="module", params=["1", ""], ids=["sse4.2 disabled", "fastest kernel"])
def kernel_results(request) -> tuple[str, str, dict[str, int]]:
    """(RUNDLE_DISABLE_SSE42 value, kernel name, CRC of every case) from a
    process that chose its kernel under that setting."""
    environment = dict(os.environ, RUNDLE_DISABLE_SSE42=request.param)
    cases = pickle.dumps([(alignment, content) for _, alignment, content in ALL_CASES])
    result = subprocess.run([sys.executable, "-c", CHECK], input=cases, env=environment,
                            capture_output=True, check=True, timeout=300)
    kernel, values = result.stdout.decode().splitlines()
    crcs = dict(zip([case for case, _, _ in ALL_CASES], map(int, values.split()), strict=True))
    return request.param, kernel, crcs


def test_kernel_follows_cpu_and_switch(kernel_results):
    disabled, kernel, _ = kernel_results
    if disabled:
        assert kernel == "table"
    elif not cpu_has_sse42():
        pytest.skip("this CPU has no SSE4.2 instruction the kernel can use")
    else:
        assert kernel == "sse4.2"


@pytest.mark.parametrize(("case", "content", "expected"), KNOWN_VECTORS,
                         ids=[case for case, _, _ in KNOWN_VECTORS])
def test_known_vectors(kernel_results, case, content, expected):
    _, _, crcs = kernel_results
    assert crcs[case] == expected


def test_agrees_with_reference_library(kernel_results):
    _, kernel, crcs = kernel_results
    wrong = [case for case, _, content in REFERENCE_CASES
             if crcs[case] != google_crc32c.value(content)]
    assert not wrong, f"{kernel}: {len(wrong)} of {len(REFERENCE_CASES)} differ, first {wrong[:5]}"
