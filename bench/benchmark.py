"""rundle side by side with peer codecs, in one process, on the same masks.

For every mask and codec: stream size, compression ratio, median encode and
decode time after a warm-up, throughput. Then per codec the medians over
masks of time / memory-bandwidth floor and rundle's speed relative to each
peer, the decoding speed-up with two threads, and the peak extra memory of
one encode and one decode of the largest mask. Writes a Markdown report and
a plot, and prints their names."""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import peers
import mask_sets
import pyrundle

HERE = Path(__file__).resolve().parent

AIMS = {
    "decode_vs_copy": 1.5,  # decode time <= 1.5 x one raster copy
    "encode_vs_compare": 2.0,  # encode time <= 2 x one row comparison
    "vs_zstd1": 2.0,  # at least 2 x faster than zstd-1
    "vs_lz4": 1.0,  # faster than lz4
    "two_threads": 1.7,  # 2 decoding threads >= 1.7 x one
    "decode_memory": 1.1,  # decode peak extra <= 1.1 x the output array
}


def median_seconds(function, *args, budget: float, min_runs: int = 5, max_runs: int = 300):
    function(*args)  # warm-up
    times = []
    started = time.perf_counter()
    while len(times) < min_runs or (time.perf_counter() - started < budget
                                    and len(times) < max_runs):
        begin = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def measure(masks, codecs, budget):
    rows = []
    for name, mask in masks.items():
        floors = {"copy": median_seconds(peers.copy_floor, mask, budget=budget),
                  "compare": median_seconds(peers.compare_floor, mask, budget=budget)}
        for codec in codecs:
            if not codec.accepts(mask):
                continue
            blob = codec.encode(mask)
            back = codec.decode(blob, mask.shape)
            if not np.array_equal(back, mask):
                raise SystemExit(f"{codec.name} does not decode {name} back to the input")
            slow = codec.name == "zstd-19"
            rows.append({
                "mask": name, "codec": codec.name, "pixels": mask.size, "size": len(blob),
                "encode": median_seconds(codec.encode, mask, budget=budget,
                                         min_runs=2 if slow else 5),
                "decode": median_seconds(codec.decode, blob, mask.shape, budget=budget),
                **{f"floor_{k}": v for k, v in floors.items()},
            })
        print(f"  measured {name}", file=sys.stderr)
    return rows


def codec_summary(rows, codec_names):
    by_codec = {name: [r for r in rows if r["codec"] == name] for name in codec_names}
    rundle = {r["mask"]: r for r in by_codec["rundle"]}
    summary = []
    for name, items in by_codec.items():
        if not items:
            continue
        raw = sum(r["pixels"] for r in items)
        summary.append({
            "codec": name,
            "masks": len(items),
            "ratio": raw / sum(r["size"] for r in items),
            "rundle_size": sum(rundle[r["mask"]]["size"] for r in items) / sum(r["size"] for r in items),
            "encode_mbs": statistics.median(r["pixels"] / r["encode"] / 1e6 for r in items),
            "decode_mbs": statistics.median(r["pixels"] / r["decode"] / 1e6 for r in items),
            "encode_floor": statistics.median(r["encode"] / r["floor_compare"] for r in items),
            "decode_floor": statistics.median(r["decode"] / r["floor_copy"] for r in items),
            "rundle_encode_speedup": statistics.median(
                r["encode"] / rundle[r["mask"]]["encode"] for r in items),
            "rundle_decode_speedup": statistics.median(
                r["decode"] / rundle[r["mask"]]["decode"] for r in items),
        })
    return summary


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


def peak_memory(mask: np.ndarray) -> dict[str, tuple[int, int, int, int]]:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "mask.npy"
        np.save(path, mask)
        results = {}
        for operation in ("encode", "decode"):
            output = subprocess.run([sys.executable, str(HERE / "peak_memory.py"), operation,
                                     str(path)], capture_output=True, text=True, check=True)
            results[operation] = tuple(int(x) for x in output.stdout.split())
        return results


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}"


def markdown(rows, summary, speedups, memory, largest, stamp) -> str:
    speedup, copy_speedup = speedups
    rundle = next(s for s in summary if s["codec"] == "rundle")
    peer = {s["codec"]: s for s in summary}
    enc_mem, dec_mem = memory["encode"], memory["decode"]
    lines = [f"Measured {stamp} on {machine()}; {len({r['mask'] for r in rows})} masks.", ""]
    lines += ["| codec | masks | ratio (all bytes) | rundle size / codec size | encode MB/s (median) "
              "| decode MB/s (median) | encode / row-compare floor | decode / copy floor "
              "| rundle encode speed-up | rundle decode speed-up |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for s in summary:
        lines.append(f"| {s['codec']} | {s['masks']} | {s['ratio']:.1f} | {s['rundle_size']:.2f} "
                     f"| {s['encode_mbs']:.0f} | {s['decode_mbs']:.0f} | {s['encode_floor']:.2f} "
                     f"| {s['decode_floor']:.2f} | {s['rundle_encode_speedup']:.2f} "
                     f"| {s['rundle_decode_speedup']:.2f} |")
    lines += ["", "Speed-ups are medians over masks of peer time / rundle time (above 1: rundle "
              "is faster). Floors: one copy of the raster (decode), one comparison of every "
              "row with the row above (encode).", ""]

    def aim(text, measured, target, met):
        return f"| {text} | {target} | {measured} | {'yes' if met else 'no'} |"

    lines += ["| aim | target | measured | met |", "|---|---|---|---|",
              aim("decode time / raster copy", f"{rundle['decode_floor']:.2f}", "≤ 1.5",
                  rundle["decode_floor"] <= AIMS["decode_vs_copy"]),
              aim("encode time / row comparison", f"{rundle['encode_floor']:.2f}", "≤ 2",
                  rundle["encode_floor"] <= AIMS["encode_vs_compare"]),
              aim("encode speed-up over zstd-1", f"{peer['zstd-1']['rundle_encode_speedup']:.2f}",
                  "≥ 2", peer["zstd-1"]["rundle_encode_speedup"] >= AIMS["vs_zstd1"]),
              aim("decode speed-up over zstd-1", f"{peer['zstd-1']['rundle_decode_speedup']:.2f}",
                  "≥ 2", peer["zstd-1"]["rundle_decode_speedup"] >= AIMS["vs_zstd1"]),
              aim("encode speed-up over lz4", f"{peer['lz4']['rundle_encode_speedup']:.2f}",
                  "> 1", peer["lz4"]["rundle_encode_speedup"] > AIMS["vs_lz4"]),
              aim("decode speed-up over lz4", f"{peer['lz4']['rundle_decode_speedup']:.2f}",
                  "> 1", peer["lz4"]["rundle_decode_speedup"] > AIMS["vs_lz4"]),
              aim(f"2 decoding threads / 1 ({largest})",
                  f"{speedup:.2f} (a raster copy: {copy_speedup:.2f})", "≥ 1.7",
                  speedup >= AIMS["two_threads"]),
              aim("decode peak extra memory / output array",
                  f"{dec_mem[0] / dec_mem[3]:.2f} ({dec_mem[0] / 2**20:.1f} MiB)", "≤ 1.1",
                  dec_mem[0] <= AIMS["decode_memory"] * dec_mem[3]),
              aim("encode peak extra memory / (raster + stream)",
                  f"{enc_mem[0] / (enc_mem[2] + enc_mem[1]):.2f} ({enc_mem[0] / 2**20:.1f} MiB)",
                  "≤ 1", enc_mem[0] <= enc_mem[2] + enc_mem[1]),
              ""]
    return "\n".join(lines)


def per_mask_markdown(rows) -> str:
    lines = ["| mask | codec | bytes | ratio | encode ms | decode ms | encode MB/s | decode MB/s |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['mask']} | {r['codec']} | {r['size']} | {r['pixels'] / r['size']:.1f} "
                     f"| {1e3 * r['encode']:.3f} | {1e3 * r['decode']:.3f} "
                     f"| {r['pixels'] / r['encode'] / 1e6:.0f} | {r['pixels'] / r['decode'] / 1e6:.0f} |")
    return "\n".join(lines) + "\n"


def plot(rows, codec_names, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    colours = plt.get_cmap("tab10")
    for index, name in enumerate(codec_names):
        items = [r for r in rows if r["codec"] == name]
        if not items:
            continue
        ratio = [r["pixels"] / r["size"] for r in items]
        for axis, key in zip(axes, ("encode", "decode")):
            speed = [r["pixels"] / r[key] / 1e6 for r in items]
            axis.scatter(speed, ratio, s=10, alpha=0.3, color=colours(index))
            axis.scatter([statistics.median(speed)], [statistics.median(ratio)], s=120,
                         color=colours(index), edgecolor="black", label=name)
    for axis, key in zip(axes, ("encode", "decode")):
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel(f"{key} throughput, MB/s of raw mask (log)")
        axis.grid(True, which="both", alpha=0.3)
        axis.set_title(f"{key}: small dots per mask, large dot the median")
    axes[0].set_ylabel("compression ratio (log)")
    axes[1].legend(loc="lower left", fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--out", type=Path, default=HERE.parent / "docs" / "benchmark",
                        help="folder for the report and plot (default: docs/benchmark)")
    parser.add_argument("--budget", type=float, default=0.1,
                        help="seconds of repeated runs per measurement (default 0.1)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    masks = mask_sets.all_masks()
    codecs = peers.all_codecs()
    codec_names = [codec.name for codec in codecs]
    print(f"{len(masks)} masks, codecs: {', '.join(codec_names)}", file=sys.stderr)
    rows = measure(masks, codecs, args.budget)
    summary = codec_summary(rows, codec_names)
    largest = max(masks, key=lambda name: masks[name].size)
    largest_stream = pyrundle.encode(masks[largest])
    speedup = thread_speedup(lambda: pyrundle.decode(largest_stream))
    copy_speedup = thread_speedup(lambda: np.copy(masks[largest]))
    memory = peak_memory(masks[largest])
    stamp = datetime.date.today().isoformat()

    report = markdown(rows, summary, (speedup, copy_speedup), memory, largest, stamp)
    report_path = args.out / "benchmark.md"
    report_path.write_text(report)
    detail_path = args.out / "benchmark-per-mask.md"
    detail_path.write_text(per_mask_markdown(rows))
    plot_path = args.out / "benchmark.png"
    plot(rows, codec_names, plot_path)
    print(report)
    print(f"report: {report_path}\nper mask: {detail_path}\nplot: {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
