"""Many threads on the same and on different inputs at once, a buffer held
against resizing while it is decoded, and memory that does not grow over
tens of thousands of calls, error paths included."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _pyrundle
import pyrundle
from conftest import UNDER_SANITIZER
from stream_model_v3 import single_run_with_table

RNG = np.random.default_rng(8)
MASKS = [
    np.kron(RNG.integers(0, 20, (40, 60), dtype=np.uint8), np.ones((12, 12), np.uint8)),
    RNG.integers(0, 3, (300, 200), dtype=np.uint8),
    np.zeros((1, 1), np.uint8),
    np.zeros((0, 9), np.uint8),
]


def test_threads_encode_decode_read_and_info_at_once(tmp_path):
    streams = [_pyrundle.encode(mask) for mask in MASKS]
    paths = []
    for index, stream in enumerate(streams):
        path = tmp_path / f"{index}.rndl"
        path.write_bytes(stream)
        paths.append(str(path))
    infos = [_pyrundle.info_buffer(stream) for stream in streams]
    errors: list[str] = []

    def work(worker: int) -> None:
        for step in range(40):
            i = (worker + step) % len(MASKS)
            own = str(tmp_path / f"own-{worker}.rndl")
            checks = [
                _pyrundle.encode(MASKS[i]) == streams[i],
                np.array_equal(_pyrundle.decode(streams[i]), MASKS[i]),
                np.array_equal(_pyrundle.read(paths[i]), MASKS[i]),
                _pyrundle.info(paths[i]) == infos[i],
                _pyrundle.write(own, MASKS[i]) is None and
                np.array_equal(_pyrundle.read(own), MASKS[i]),
            ]
            if not all(checks):
                errors.append(f"worker {worker} step {step}: {checks}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_a_bytearray_cannot_be_resized_while_decoded():
    big = np.kron(RNG.integers(0, 250, (512, 512), dtype=np.uint8), np.ones((8, 8), np.uint8))
    stream = bytearray(_pyrundle.encode(big))
    done = threading.Event()
    refusals = 0
    results = []

    def decode() -> None:
        for _ in range(5):
            results.append(_pyrundle.decode(stream))
        done.set()

    decoder = threading.Thread(target=decode)
    decoder.start()
    while not done.is_set():
        try:
            stream.extend(b"\0" * 8)  # a whole word: the stream would stay valid
        except BufferError:
            refusals += 1
        else:
            del stream[-8:]
    decoder.join()
    assert refusals > 0
    assert all(np.array_equal(result, big) for result in results)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * 4096


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's quarantine holds freed memory")
def test_memory_does_not_grow_over_many_calls(tmp_path):
    mask = MASKS[0][:50, :70].copy()
    stream = _pyrundle.encode(mask)
    path = str(tmp_path / "m.rndl")
    missing = str(tmp_path / "missing.rndl")
    corrupt = stream[:20] + bytes(len(stream) - 20)
    stack = np.empty((2, *mask.shape), np.uint8)
    calls = [
        lambda: _pyrundle.encode(mask),
        lambda: _pyrundle.encode(np.asfortranarray(mask)),
        lambda: _pyrundle.write(path, mask),
        lambda: _pyrundle.decode(stream),
        lambda: _pyrundle.read(path),
        lambda: _pyrundle.info(path),
        lambda: _pyrundle.info_buffer(stream),
        lambda: _pyrundle.encode(np.zeros(3, np.uint8)),
        lambda: _pyrundle.encode(np.zeros((2, 2), np.int32)),
        lambda: _pyrundle.decode(corrupt),
        lambda: _pyrundle.decode(b"rndl"),
        lambda: _pyrundle.read(missing),
        lambda: _pyrundle.info(missing),
        lambda: _pyrundle.write(str(tmp_path / "no" / "m.rndl"), mask),
        lambda: _pyrundle.decode(None),
        # Batches on native threads, whole and with a failing item.
        lambda: pyrundle.encode_many([mask, mask, np.zeros((2, 2, 2), np.uint8)], threads=2),
        lambda: pyrundle.decode_many([stream, corrupt, stream], threads=2),
        lambda: pyrundle.decode_many([stream, stream], out=stack, threads=2),
    ]

    def run(rounds: int) -> None:
        for _ in range(rounds):
            for call in calls:
                try:
                    call()
                except (ValueError, OSError, TypeError):
                    pass

    run(2_000)  # warm up allocator pools and caches
    gc.collect()
    before = resident_bytes()
    run(20_000)
    gc.collect()
    grown = resident_bytes() - before
    # 300,000 calls: a leak of even 16 bytes per failing call would show.
    assert grown < 2 << 20, f"resident memory grew by {grown} bytes"


# A daemon thread looping over one native call while the main thread ends.
EXIT_WHILE_WORKING = """
import threading, time, numpy as np, pyrundle
rng = np.random.default_rng(1)
mask = np.kron(rng.integers(0, 200, (300, 300)), np.ones((8, 8), np.int64)).astype({dtype})
stream = pyrundle.encode(mask, version=2, key_row_interval=16)
calls = {{"decode": lambda: pyrundle.decode(stream, threads=2),
          "decode rows": lambda: pyrundle.decode(stream, rows=slice(100, 2300)),
          "decode out": lambda: pyrundle.decode(stream, out=np.empty_like(mask), threads=2),
          "decode_many": lambda: pyrundle.decode_many([stream, stream], threads=1),
          "decode_many on 2 threads": lambda: pyrundle.decode_many([stream] * 4, threads=2),
          "decode_many of a generator": lambda: pyrundle.decode_many(
              (bytearray(stream) for _ in range(4)), threads=2),
          "decode_many out": lambda: pyrundle.decode_many(
              [stream] * 4, out=np.empty((4, *mask.shape), mask.dtype), threads=2),
          "encode": lambda: pyrundle.encode(mask, version=2),
          "encode_many": lambda: pyrundle.encode_many([mask, mask], threads=1),
          "encode_many on 2 threads": lambda: pyrundle.encode_many([mask] * 4, threads=2),
          "encode_many of a generator": lambda: pyrundle.encode_many(
              (mask[::-1] for _ in range(4)), threads=2, version=3),
          "summaries": lambda: pyrundle.summaries(stream)}}
call = calls[{call!r}]
started = threading.Event()
def loop():
    while True:
        started.set()
        call()
threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.3)
"""


@pytest.mark.parametrize("dtype", ["np.uint8", "np.int32"])
@pytest.mark.parametrize("call", ["decode", "decode rows", "decode out", "decode_many",
                                  "decode_many on 2 threads", "decode_many of a generator",
                                  "decode_many out", "encode", "encode_many",
                                  "encode_many on 2 threads", "encode_many of a generator",
                                  "summaries"])
def test_the_process_exits_cleanly_while_a_thread_is_in_native_code(call, dtype):
    for _ in range(3):  # the exit lands at another point of the call each time
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_WORKING.format(call=call,
                                                                                dtype=dtype)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""


# A daemon thread inside native code that runs Python code of the caller's
# which sleeps, so that the thread keeps asking for the interpreter lock
# back: a batch over a generator, or an argument's __index__. The main
# thread's last object sleeps in its finalizer, which the interpreter runs
# while finalizing, with the lock released: the daemon thread takes the
# lock then, and CPython ends it (pthread_exit) inside native code, each
# time.
ENDED_IN_NATIVE_CODE = """
import threading, time, numpy as np, pyrundle
mask = (np.arange(64 * 64).reshape(64, 64) % 7).astype(np.uint16)
stream = pyrundle.encode(mask)
inside = threading.Event()
def pause():
    inside.set()
    time.sleep(0.001)
def slowly(item):
    while True:
        pause()
        yield item
class SlowOne:
    def __index__(self):
        pause()
        return 1
calls = {{"decode_many of a generator": lambda: pyrundle.decode_many(slowly(stream), threads=2),
          "encode_many of a generator": lambda: pyrundle.encode_many(slowly(mask), threads=2),
          "decode with threads of an __index__": lambda: pyrundle.decode(stream,
                                                                         threads=SlowOne()),
          "decode rows of a slice with an __index__": lambda: pyrundle.decode(
              stream, rows=slice(SlowOne(), None)),
          "remap through a dict of __index__ values": lambda: pyrundle.remap(
              stream, {{label: SlowOne() for label in range(7)}})}}
def loop():
    while True:
        calls[{call!r}]()
threading.Thread(target=loop, daemon=True).start()
inside.wait()
class SlowFinalizer:
    def __del__(self):
        time.sleep(0.1)
last = SlowFinalizer()
"""


@pytest.mark.parametrize("call", ["decode_many of a generator", "encode_many of a generator",
                                  "decode with threads of an __index__",
                                  "decode rows of a slice with an __index__",
                                  "remap through a dict of __index__ values"])
def test_a_thread_ended_in_native_code_by_finalization_leaves_a_clean_exit(call):
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", ENDED_IN_NATIVE_CODE.format(call=call)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""


# Two daemon threads rewrite their files until the interpreter exits. A mask
# this small makes each write mostly the temporary file's flush to disk, so
# the exit finds a temporary file almost every time.
WRITING_AT_EXIT = """
import sys, threading, time
from pathlib import Path
import numpy as np, pyrundle
folder = Path(sys.argv[1])
mask = np.random.default_rng(3).integers(0, 60000, (16, 16)).astype(np.uint16)
written = [threading.Event(), threading.Event()]
def rewrite(name, once):
    while True:
        pyrundle.write(folder / name, mask, version=3)
        once.set()
for name, once in zip(("a.rndl", "b.rndl"), written):
    threading.Thread(target=rewrite, args=(name, once), daemon=True).start()
for once in written:
    once.wait()
time.sleep(0.05)
"""


def test_writes_of_daemon_threads_at_exit_leave_no_temporary_file(tmp_path):
    mask = np.random.default_rng(3).integers(0, 60000, (16, 16)).astype(np.uint16)
    for run in range(6):  # the exit lands at another point of the writes each time
        folder = tmp_path / str(run)
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", WRITING_AT_EXIT, str(folder)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert sorted(path.name for path in folder.iterdir()) == ["a.rndl", "b.rndl"]
        for path in folder.iterdir():
            assert np.array_equal(pyrundle.read(path), mask)


# Peak memory of one call on the stream at argv[1], with max_pixels the
# stream's pixel count plus argv[3], less what the process held before it
# (the kernel's high-water mark is reset right before); and what it still
# holds afterwards with the call's result alive, large blocks being given
# back to the system when freed (a fixed mmap threshold). A refusal prints
# its message.
PEAK_OF_ONE_CALL = """
import json, sys
import pyrundle
stream, call, beyond = open(sys.argv[1], "rb").read(), sys.argv[2], int(sys.argv[3])
height, width = pyrundle.info_buffer(stream)["shape"]
limit = height * width + beyond
calls = {"decode": lambda: pyrundle.decode(stream, max_pixels=limit),
         "decode rows": lambda: pyrundle.decode(stream, rows=slice(0, 1), max_pixels=limit),
         "labels": lambda: pyrundle.labels(stream, max_pixels=limit),
         "areas": lambda: pyrundle.areas(stream, max_pixels=limit),
         "summaries": lambda: pyrundle.summaries(stream, max_pixels=limit)}
try:
    calls[call]()  # loads what the first call loads
except ValueError:
    pass
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = status("VmRSS:")
refused = None
try:
    result = calls[call]()
except ValueError as error:
    refused = str(error)
print(json.dumps({"peak": status("VmHWM:") - before, "held": status("VmRSS:") - before,
                  "refused": refused}))
"""


def peak_of_one_call(path, call: str, beyond: int = 0) -> dict:
    done = subprocess.run([sys.executable, "-c", PEAK_OF_ONE_CALL, str(path), call, str(beyond)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "MALLOC_MMAP_THRESHOLD_": str(2**20)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ROW_WIDTH = 8_000_000
# The bounds the docstrings state, per column of a row of one-byte labels:
# the working rows, a row of pixels in versions 1 and 2, the runs of the row
# and of the row above in version 3 (9 bytes per run each); per pixel, the
# raster (decode) or the band of one row (decode rows).
ROW_MEMORY = {1: 1, 2: 1, 3: 18}
OUTPUT = {"decode": 1, "decode rows": 0.5, "labels": 0, "areas": 0, "summaries": 0}


@pytest.fixture(scope="module")
def rows_of_boundaries(tmp_path_factory):
    # Two rows with a run boundary at every column, the second row's runs
    # other than the first's: the most working memory rows can take.
    mask = np.zeros((2, ROW_WIDTH), np.uint8)
    mask[0, ::2] = 1
    mask[1, 1::2] = 1
    folder = tmp_path_factory.mktemp("rows")
    for version in ROW_MEMORY:
        (folder / f"{version}.rndl").write_bytes(pyrundle.encode(mask, version=version))
    return folder


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("call", list(OUTPUT))
def test_every_reader_peaks_within_its_stated_memory(rows_of_boundaries, version, call):
    peak = peak_of_one_call(rows_of_boundaries / f"{version}.rndl", call)["peak"]
    stated = OUTPUT[call] * 2 * ROW_WIDTH + ROW_MEMORY[version] * ROW_WIDTH
    assert peak <= 1.25 * stated + 2**23


# A valid stream of a few kilobytes: one row of TABLE_LABELS uint64 pixels,
# a single run, and a symbol table of TABLE_LABELS consecutive labels.
TABLE_LABELS = 4_000_000
# What each reader may take for such a table beyond what it returns, in
# bytes per label: the table (8), and for the statistics the tally by
# symbol (24).
TABLE_MEMORY = {"decode": 8, "labels": 8, "areas": 32, "summaries": 32}


@pytest.fixture(scope="module")
def huge_table_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("table") / "table.rndl"
    path.write_bytes(single_run_with_table(TABLE_LABELS, TABLE_LABELS, 4))
    return path


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("call", list(TABLE_MEMORY))
def test_a_kilobyte_table_of_millions_of_labels_costs_what_the_pixels_allow(huge_table_path,
                                                                           call):
    assert huge_table_path.stat().st_size < 4096
    refusal = peak_of_one_call(huge_table_path, call, beyond=-1)
    assert "larger than max_pixels" in refusal["refused"]
    assert refusal["peak"] < 2**22  # the table (32 MB) is never read
    read = peak_of_one_call(huge_table_path, call)
    assert read["refused"] is None
    assert read["peak"] - read["held"] <= 1.25 * TABLE_MEMORY[call] * TABLE_LABELS + 2**23
