"""The measurements of the benchmarks: every codec and both floors on each
mask in interleaved rounds, the per-call cost on an 8 x 8 mask, a tall
against a wide mask, the two-thread decoding speed-up and the peak memory;
for version-2 streams, the cost of key rows in bytes, decoding on two
threads, decoding the last rows alone and the checksum."""

from __future__ import annotations

import functools
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from timeit import Timer

import numpy as np

import mask_sets
import peers
import pyrundle
from rounds import interleaved_rounds, paired_ratio

HERE = Path(__file__).resolve().parent
RUNDLE = "rundle"
COPY, COMPARE = ("floor", "copy"), ("floor", "compare")


@dataclass(frozen=True)
class Settings:
    rounds: int
    min_sample: float  # seconds that one timed sample of back-to-back calls lasts at least
    rng: np.random.Generator
    # Seconds the rounds of one mask may take (fewer rounds then); None: no limit.
    budget: float | None = None
    # The most rounds of a slow codec (peers.Codec.slow); None: as many as the others.
    slow_rounds: int | None = None

    def run(self, timers, limits=None, known=None):
        return interleaved_rounds(timers, self.rounds, self.rng, self.min_sample, self.budget,
                                  limits, known)

    def limits(self, codecs) -> dict:
        """The round limits of the slow codecs' encode and decode tasks."""
        if self.slow_rounds is None:
            return {}
        return {(operation, codec.name): self.slow_rounds for codec in codecs if codec.slow
                for operation in ("encode", "decode")}


def check_round_trip(codec_name: str, back: np.ndarray, mask: np.ndarray, name: str) -> None:
    if back.dtype != mask.dtype or not np.array_equal(back, mask):
        raise SystemExit(f"{codec_name} does not decode {name} back to the input")


def round_trip_fault(back: object, mask: np.ndarray) -> str | None:
    """Why `back` is not the mask exactly, or None when it is."""
    if not isinstance(back, np.ndarray):
        return f"decodes to {type(back).__name__}, not an array"
    if back.dtype != mask.dtype:
        return f"decodes to {back.dtype}, not {mask.dtype}"
    if back.shape != mask.shape:
        return f"decodes to shape {back.shape}, not {mask.shape}"
    if not np.array_equal(back, mask):
        return f"decodes {np.count_nonzero(back != mask):,} pixels wrongly"
    return None


@dataclass
class Checked:
    """What verified_timers found on one mask: the timers of both floors and
    of every verified codec's encode and decode, each verified codec's
    stream size, the seconds each verifying call took, and why each refused
    codec was refused."""
    timers: dict
    sizes: dict[str, int]
    known: dict
    refused: dict[str, str]


def verified_timers(mask: np.ndarray, codecs) -> Checked:
    """Every codec that accepts the mask encodes it and decodes its stream
    once; a codec whose stream does not decode back to exactly the mask
    (values, dtype and shape), or that fails, is refused and never timed."""
    checked = Checked({COPY: Timer(peers.copy_floor(mask)),
                       COMPARE: Timer(peers.compare_floor(mask))}, {}, {}, {})
    for codec in codecs:
        if not codec.accepts(mask):
            continue
        try:
            began = time.perf_counter()
            blob = codec.encode(mask)
            encoded = time.perf_counter()
            back = codec.decode(blob, mask.shape)
            decoded = time.perf_counter()
            fault = round_trip_fault(back, mask)
        except Exception as error:  # a peer's own refusal of the mask
            fault = f"fails: {type(error).__name__}: {error}"
        if fault is not None:
            checked.refused[codec.name] = fault
            continue
        checked.sizes[codec.name] = peers.stream_size(blob)
        for operation, call, seconds in (
                ("encode", functools.partial(codec.encode, mask), encoded - began),
                ("decode", functools.partial(codec.decode, blob, mask.shape), decoded - encoded)):
            checked.timers[operation, codec.name] = Timer(call)
            checked.known[operation, codec.name] = seconds
    return checked


def checked_timers(name: str, mask: np.ndarray, codecs) -> tuple[dict, dict[str, int]]:
    """Timers of both floors and of every codec's encode and decode of the
    mask, and each codec's stream size; each codec's stream is checked to
    decode back to the mask first (a codec that does not ends the run)."""
    checked = verified_timers(mask, codecs)
    for codec, fault in checked.refused.items():
        raise SystemExit(f"{codec} does not decode {name} back to the input: {fault}")
    return checked.timers, checked.sizes


def mask_rows(mask_class: str, name: str, mask: np.ndarray, codecs,
              settings: Settings) -> list[dict]:
    """One row per codec: stream size, median seconds per encode and decode,
    and the paired ratios (medians over rounds) against rundle and the
    floors."""
    timers, sizes = checked_timers(name, mask, codecs)
    seconds = settings.run(timers, settings.limits(codecs))
    rows = []
    for codec, size in sizes.items():
        row = {"mask": name, "class": mask_class, "codec": codec, "pixels": mask.size,
               "raw": mask.nbytes, "dtype": mask.dtype.name, "size": size,
               "rounds": len(seconds[COPY])}
        for operation, floor in (("encode", COMPARE), ("decode", COPY)):
            key = operation, codec
            row[operation] = float(np.median(seconds[key]))
            row[f"{operation}_speedup"] = paired_ratio(seconds, key, (operation, RUNDLE))
            row[f"{operation}_floor"] = paired_ratio(seconds, key, floor)
        rows.append(row)
    return rows


# The codec that speeds are relative to in the real sets' benchmark.
ZSTD1 = "zstd-1"


def horizontal_runs(mask: np.ndarray) -> int:
    """The mask's runs as a NumPy user counts them: one per row plus one per
    change of label along a row."""
    if mask.size == 0:
        return 0
    return int(mask.shape[0] + np.count_nonzero(mask[:, 1:] != mask[:, :-1]))


def real_set_rows(mask_class: str, name: str, mask: np.ndarray, codecs,
                  settings: Settings) -> tuple[list[dict], dict[str, str]]:
    """One row per verified codec: stream size, the rounds it ran, median
    seconds per encode and decode, its speed relative to zstd -1 (zstd -1's
    time over its own in the same round, median over the rounds both ran)
    and its time over the floors; and the refused codecs with the reason."""
    checked = verified_timers(mask, codecs)
    seconds = settings.run(checked.timers, settings.limits(codecs), checked.known)
    runs = horizontal_runs(mask)
    rows = []
    for codec, size in checked.sizes.items():
        row = {"mask": name, "class": mask_class, "codec": codec, "pixels": mask.size,
               "shape": mask.shape, "raw": mask.nbytes, "dtype": mask.dtype.name,
               "size": size, "rounds": len(seconds["encode", codec]), "runs": runs}
        for operation, floor in (("encode", COMPARE), ("decode", COPY)):
            key = operation, codec
            row[operation] = float(np.median(seconds[key]))
            row[f"{operation}_floor"] = paired_ratio(seconds, key, floor)
            if ZSTD1 in checked.sizes:
                row[f"{operation}_vs_zstd1"] = paired_ratio(seconds, (operation, ZSTD1), key)
        rows.append(row)
    return rows, checked.refused


def tiny_call_ratios(settings: Settings) -> dict[str, float]:
    """Per-call time of encoding and decoding the 8 x 8 mask over that of
    np.empty((8, 8), np.uint8), each written as a user writes the call, and
    the three times in nanoseconds."""
    mask = mask_sets.tiny_mask()
    stream = pyrundle.encode(mask)
    check_round_trip(RUNDLE, pyrundle.decode(stream), mask, "the 8 x 8 mask")
    namespace = {"np": np, "pyrundle": pyrundle, "mask": mask, "stream": stream}
    statements = {"encode": "pyrundle.encode(mask)", "decode": "pyrundle.decode(stream)",
                  "empty": "np.empty((8, 8), np.uint8)"}
    seconds = settings.run({key: Timer(text, globals=namespace)
                            for key, text in statements.items()})
    result = {key: 1e9 * float(np.median(values)) for key, values in seconds.items()}
    result["encode_ratio"] = paired_ratio(seconds, "encode", "empty")
    result["decode_ratio"] = paired_ratio(seconds, "decode", "empty")
    return result


def tall_wide_ratio(settings: Settings) -> dict[str, float]:
    """Encode time of the tall one-column mask over that of the wide
    one-row mask of the same content, and both times in milliseconds."""
    tall, wide = mask_sets.tall_and_wide()
    for mask in (tall, wide):
        check_round_trip(RUNDLE, pyrundle.decode(pyrundle.encode(mask)), mask,
                         f"the {mask.shape} mask")
    seconds = settings.run({"tall": Timer(functools.partial(pyrundle.encode, tall)),
                            "wide": Timer(functools.partial(pyrundle.encode, wide))})
    return {"ratio": paired_ratio(seconds, "tall", "wide"),
            **{key: 1e3 * float(np.median(values)) for key, values in seconds.items()}}


def thread_speedup(function, calls: int = 400, repeats: int = 3) -> float:
    """Time of `calls` calls on one thread over the time of the same calls
    split between two threads, best of `repeats`."""
    def call_many(count):
        for _ in range(count):
            function()

    call_many(10)
    best_one = best_two = float("inf")
    for _ in range(repeats):
        begin = time.perf_counter()
        call_many(calls)
        best_one = min(best_one, time.perf_counter() - begin)
        threads = [threading.Thread(target=call_many, args=(calls // 2,)) for _ in range(2)]
        begin = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        best_two = min(best_two, time.perf_counter() - begin)
    return best_one / best_two


def decode_thread_speedups(mask: np.ndarray) -> tuple[float, float]:
    """Two-thread speed-up of decoding the mask, and of copying it."""
    stream = pyrundle.encode(mask)
    return (thread_speedup(lambda: pyrundle.decode(stream)),
            thread_speedup(lambda: np.copy(mask)))


def key_row_sizes(name: str, mask: np.ndarray) -> dict[str, int]:
    """The interval the encoder chooses for the mask, and the stream sizes
    with those key rows and without any; both streams checked to decode
    back."""
    chosen = pyrundle.encode(mask)
    without = pyrundle.encode(mask, key_row_interval=0)
    for stream in (chosen, without):
        check_round_trip(RUNDLE, pyrundle.decode(stream), mask, name)
    return {"interval": pyrundle.info_buffer(chosen)["key_row_interval"],
            "size": len(chosen), "size_without": len(without)}


def last_rows(height: int) -> slice:
    """The last 1 % of the rows (at least one)."""
    return slice(height - max(1, height // 100), height)


def checked_call(function, expected: np.ndarray, what: str, name: str):
    """`function`, after checking that it returns `expected` (values and
    dtype)."""
    check_round_trip(what, function(), expected, name)
    return function


def two_thread_copy(mask: np.ndarray, pool: ThreadPoolExecutor):
    """The decode floor on two threads: np.copyto of each half of the rows
    into an existing array, the halves on two threads of `pool`."""
    out = np.empty_like(mask)
    middle = mask.shape[0] // 2
    halves = [(out[:middle], mask[:middle]), (out[middle:], mask[middle:])]

    def copy() -> None:
        for done in [pool.submit(np.copyto, *half) for half in halves]:
            done.result()
    return copy


def version2_ratios(name: str, mask: np.ndarray, eight_bit: np.ndarray | None,
                    settings: Settings) -> dict[str, float]:
    """Paired ratios (medians over interleaved rounds) of decoding the
    mask's stream into an existing array on one thread over two, of the copy floor on one thread
    over two, of decoding the last 1 % of its rows over the whole, and, with
    the mask's 8-bit form `eight_bit`, of decoding its version-2 stream over
    its version-1 one (no key rows in either). Every decoding is checked to
    give its expected array first."""
    stream = pyrundle.encode(mask)
    tail = last_rows(mask.shape[0])
    # Into existing arrays, as the copy floor writes into one: a new array's
    # pages are faulted in on first touch, which this machine's kernel does
    # one thread at a time.
    decodings = {
        "decode 1": (functools.partial(pyrundle.decode, stream, out=np.empty_like(mask),
                                       threads=1), mask),
        "decode 2": (functools.partial(pyrundle.decode, stream, out=np.empty_like(mask),
                                       threads=2), mask),
        "decode tail": (functools.partial(pyrundle.decode, stream, rows=tail, threads=1),
                        mask[tail]),
    }
    if eight_bit is not None:
        for version in (1, 2):
            eight_bit_stream = pyrundle.encode(eight_bit, version=version, key_row_interval=0)
            decodings[f"version {version}"] = (
                functools.partial(pyrundle.decode, eight_bit_stream, threads=1), eight_bit)
    timers = {key: Timer(checked_call(call, expected, key, name))
              for key, (call, expected) in decodings.items()}
    with ThreadPoolExecutor(2) as pool:
        timers["copy 1"] = Timer(peers.copy_floor(mask))
        timers["copy 2"] = Timer(two_thread_copy(mask, pool))
        seconds = settings.run(timers)
    ratios = {"threads": paired_ratio(seconds, "decode 1", "decode 2"),
              "copy_threads": paired_ratio(seconds, "copy 1", "copy 2"),
              "tail": paired_ratio(seconds, "decode tail", "decode 1"),
              "tail_rows": tail.stop - tail.start,
              "decode_ms": 1e3 * float(np.median(seconds["decode 1"])),
              "rounds": len(seconds["copy 1"])}
    if eight_bit is not None:
        ratios["checksum"] = paired_ratio(seconds, "version 2", "version 1")
    return ratios


def peak_memory(mask: np.ndarray) -> dict[str, tuple[int, int, int, int]]:
    """Per operation, what peak_memory.py prints for one call on the mask."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "mask.npy"
        np.save(path, mask)
        results = {}
        for operation in ("encode", "decode"):
            output = subprocess.run([sys.executable, str(HERE / "peak_memory.py"), operation,
                                     str(path)], capture_output=True, text=True, check=True)
            results[operation] = tuple(int(x) for x in output.stdout.split())
        return results


def key_rows_and_threads(name: str, mask: np.ndarray, version: int | None,
                         settings: Settings) -> dict:
    """For rundle's stream of `version` (None: the default) of the mask:
    the key-row interval the encoder chose, the stream's bytes with those
    key rows and with `key_row_interval=0`, the key rows' share of the
    stream ((with - without) / with), and the paired ratio (median over
    interleaved rounds) of decoding into an existing array on one thread
    over two threads. Both streams and both decodings are checked first."""
    chosen = pyrundle.encode(mask, version=version)
    without = pyrundle.encode(mask, version=version, key_row_interval=0)
    for stream in (chosen, without):
        check_round_trip(RUNDLE, pyrundle.decode(stream), mask, name)
    calls = {threads: functools.partial(pyrundle.decode, chosen, out=np.empty_like(mask),
                                        threads=threads) for threads in (1, 2)}
    timers = {threads: Timer(checked_call(call, mask, f"{RUNDLE} on {threads} threads", name))
              for threads, call in calls.items()}
    seconds = settings.run(timers)
    return {"interval": pyrundle.info_buffer(chosen).get("key_row_interval", 0),
            "size": len(chosen), "size_without": len(without),
            "share": (len(chosen) - len(without)) / len(chosen),
            "threads": paired_ratio(seconds, 1, 2),
            "decode_ms": 1e3 * float(np.median(seconds[1])), "rounds": len(seconds[1])}
