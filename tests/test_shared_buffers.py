"""Buffers another thread writes while the package reads them: a stream
rewritten under every reader gives a mask, a statistic or a ValueError,
never a crash; a mask rewritten while it is encoded gives a stream that
decodes. A stream is rewritten while a reader has let go of the interpreter
lock, whole each time; a mask by NumPy copies, which let go of it too."""

from __future__ import annotations

import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import pyrundle
from stream_model import resealed

HEADER_1 = 20
HEADER_2 = 24
KEY_ROW_INTERVAL = 16
HEIGHT, WIDTH = 4096, 512
INDEX_ENTRIES = (HEIGHT - 1) // KEY_ROW_INTERVAL

# Run in a child process, so that a crash is this test's failure and not the
# end of the test run: one thread swaps the stream in a bytearray between
# its real bytes and a damaged copy while the main thread calls every reader
# on it; a result must be a mask of the stream's shape or a list, a refusal
# a ValueError.
REWRITTEN_STREAM = """
import sys, threading
import numpy as np, pyrundle
real, damaged = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
rounds = int(sys.argv[3])
buffer = bytearray(real)
mask = pyrundle.decode(real)
out = np.empty_like(mask)
readers = {
    "decode": lambda: pyrundle.decode(buffer, threads=1),
    "decode rows": lambda: pyrundle.decode(buffer, rows=slice(100, 4000)),
    "decode rows on threads": lambda: pyrundle.decode(buffer, rows=slice(100, 4000), threads=2),
    "decode on threads": lambda: pyrundle.decode(buffer, threads=2),
    "decode out": lambda: pyrundle.decode(buffer, out=out, threads=2),
    "decode_many": lambda: pyrundle.decode_many([buffer, buffer], threads=2),
    "labels": lambda: pyrundle.labels(buffer),
    "areas": lambda: pyrundle.areas(buffer),
    "boxes": lambda: pyrundle.boxes(buffer),
    "summaries": lambda: pyrundle.summaries(buffer),
}
stop = False
def rewrite():
    while not stop:
        buffer[:] = damaged
        buffer[:] = real
writer = threading.Thread(target=rewrite)
writer.start()
try:
    for _ in range(rounds):
        for name, read in readers.items():
            try:
                result = read()
            except ValueError:
                continue
            kind = type(result[0] if name == "decode_many" else result)
            assert kind in (np.ndarray, list, dict), (name, kind)
finally:
    stop = True
    writer.join()
"""


def stream_mask() -> np.ndarray:
    rng = np.random.default_rng(26)
    blocks = rng.integers(0, 40, size=(HEIGHT // 8, WIDTH // 8), dtype=np.uint16)
    return np.kron(blocks, np.ones((8, 8), np.uint16))


def damaged_header(stream: bytes, version: int) -> bytes:
    """Half the rows, twice as wide: the same pixels, other rows."""
    fields = struct.pack("<II", HEIGHT // 2, WIDTH * 2)
    if version == 1:
        return stream[:12] + fields + stream[HEADER_1:]
    return resealed(stream, 12, fields)


def damaged_index(stream: bytes, version: int) -> bytes:
    """Key rows ascending far past the payload, each a whole byte."""
    entries = b"".join(struct.pack("<Q", (2**40 + j * 2**30) * 8) for j in range(INDEX_ENTRIES))
    return resealed(stream, len(stream) - 4 - len(entries), entries)


def damaged_payload(stream: bytes, version: int) -> bytes:
    """The payload's bytes in reverse order."""
    begin = HEADER_1 if version == 1 else HEADER_2
    end = len(stream) if version == 1 else len(stream) - 4 - 8 * INDEX_ENTRIES
    reversed_payload = stream[begin:end][::-1]
    if version == 1:
        return stream[:begin] + reversed_payload
    return resealed(stream, begin, reversed_payload)


CASES = [(version, damage) for version in (1, 2, 3)
         for damage in (damaged_header, damaged_index, damaged_payload)
         if not (version == 1 and damage is damaged_index)]


@pytest.mark.parametrize(("version", "damage"), CASES,
                         ids=[f"v{v}-{d.__name__}" for v, d in CASES])
def test_every_reader_survives_a_stream_rewritten_while_it_reads(tmp_path, version, damage):
    mask = stream_mask()
    if version == 1:
        mask = mask.astype(np.uint8)
        stream = pyrundle.encode(mask)
    else:
        stream = pyrundle.encode(mask, version=version, key_row_interval=KEY_ROW_INTERVAL)
    damaged = damage(stream, version)
    assert len(damaged) == len(stream) and damaged != stream
    (tmp_path / "real").write_bytes(stream)
    (tmp_path / "damaged").write_bytes(damaged)
    child = subprocess.run(
        [sys.executable, "-c", REWRITTEN_STREAM, tmp_path / "real", tmp_path / "damaged", "10"],
        capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]


ENCODERS = {
    "encode": lambda masks, version: [pyrundle.encode(mask, version=version) for mask in masks],
    "encode_many": lambda masks, version: pyrundle.encode_many(masks, threads=2,
                                                               version=version),
}
ENCODINGS = [(dtype, version) for dtype in (np.uint8, np.uint16) for version in (1, 2, 3)
             if not (version == 1 and dtype != np.uint8)]


@pytest.mark.parametrize("encoder", list(ENCODERS))
@pytest.mark.parametrize(("dtype", "version"), ENCODINGS,
                         ids=[f"{np.dtype(d).name}-v{v}" for d, v in ENCODINGS])
def test_a_mask_rewritten_while_it_is_encoded_gives_streams_that_decode(encoder, dtype,
                                                                         version):
    rng = np.random.default_rng(2026)
    masks = [np.zeros((16, 65536), dtype) for _ in range(2)]
    # Rows of three labels at random: a boundary at most columns, so a label
    # read again after the boundaries were found often differs.
    rows = rng.integers(0, 3, size=(4, 65536)).astype(dtype)
    done = False

    def rewrite() -> None:
        while not done:
            mask = masks[int(rng.integers(2))]
            np.copyto(mask[int(rng.integers(16))], rows[int(rng.integers(4))])

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        streams = [stream for _ in range(8) for stream in ENCODERS[encoder](masks, version)]
    finally:
        done = True
        writer.join()
    refused = []
    for stream in streams:
        try:
            pyrundle.decode(stream)
        except ValueError as error:
            refused.append(str(error))
    assert refused == [], f"{len(refused)} of {len(streams)} refused"
