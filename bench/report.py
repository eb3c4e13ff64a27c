"""The benchmark's Markdown report, per-mask table and plot, rendered from
the rows of measure.mask_rows and the other measurements."""

from __future__ import annotations

import os
import platform
import statistics
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from mask_sets import SYNTHETIC, LINE_PIXELS, RUN_LENGTH
from measure import RUNDLE
from rounds import spread


@dataclass(frozen=True)
class Target:
    measure: str
    measured: str
    bound: str
    met: bool


def over_masks(rows, codec: str, key: str, real_only: bool = False) -> tuple[float, float, float]:
    """Median and quartiles over masks of one per-mask value of a codec."""
    return spread([row[key] for row in rows
                   if row["codec"] == codec and not (real_only and row["class"] == SYNTHETIC)])


def with_spread(values: tuple[float, float, float]) -> str:
    middle, low, high = values
    return f"{middle:.2f} ({low:.2f}–{high:.2f})"


def codec_table(rows, codec_names) -> list[str]:
    rundle_size = {row["mask"]: row["size"] for row in rows if row["codec"] == RUNDLE}
    lines = ["| codec | masks | ratio (all bytes) | rundle size / codec size | encode MB/s (median) "
             "| decode MB/s (median) | encode / row-compare floor | decode / copy floor "
             "| rundle encode speed-up | rundle decode speed-up |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in codec_names:
        items = [row for row in rows if row["codec"] == name]
        if not items:
            continue
        size = sum(row["size"] for row in items)
        cells = [name, str(len(items)), f"{sum(row['pixels'] for row in items) / size:.1f}",
                 f"{sum(rundle_size[row['mask']] for row in items) / size:.2f}"]
        cells += [f"{statistics.median(row['pixels'] / row[key] / 1e6 for row in items):.0f}"
                  for key in ("encode", "decode")]
        cells += [with_spread(over_masks(rows, name, key))
                  for key in ("encode_floor", "decode_floor", "encode_speedup", "decode_speedup")]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


# Per-class columns: (heading, codec whose row holds the value, key).
CLASS_COLUMNS = [("encode speed / lz4", "lz4", "encode_speedup"),
                 ("encode speed / zstd-1", "zstd-1", "encode_speedup"),
                 ("decode speed / lz4", "lz4", "decode_speedup"),
                 ("decode speed / zstd-1", "zstd-1", "decode_speedup"),
                 ("encode time / row compare", RUNDLE, "encode_floor"),
                 ("decode time / raster copy", RUNDLE, "decode_floor")]


def class_table(rows) -> list[str]:
    classes = list(dict.fromkeys(row["class"] for row in rows))
    lines = ["| class | masks | " + " | ".join(c[0] for c in CLASS_COLUMNS) + " |",
             "|---|---:|" + "---:|" * len(CLASS_COLUMNS)]
    for mask_class in classes + ["all"]:
        items = [row for row in rows if mask_class in ("all", row["class"])]
        cells = [f"**{mask_class}**" if mask_class == "all" else mask_class,
                 str(sum(row["codec"] == RUNDLE for row in items))]
        cells += [f"{over_masks(items, codec, key)[0]:.2f}" for _, codec, key in CLASS_COLUMNS]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def targets(rows, tiny, tall_wide, speedups, memory, largest) -> list[Target]:
    real = any(row["class"] != SYNTHETIC for row in rows)
    copy_ratio = over_masks(rows, RUNDLE, "decode_floor", real_only=real)
    found = []
    for operation, peer, bound in (("encode", "lz4", 1.5), ("encode", "zstd-1", 3),
                                   ("decode", "lz4", 2.8), ("decode", "zstd-1", 3.3)):
        value = over_masks(rows, peer, f"{operation}_speedup")
        found.append(Target(f"{operation} speed / {peer}", with_spread(value),
                            f"≥ {bound}", value[0] >= bound))
    found.append(Target(f"decode time / raster copy ({'real' if real else 'all'} masks)",
                        with_spread(copy_ratio), "≤ 1.5", copy_ratio[0] <= 1.5))
    found.append(Target(f"encode time, {LINE_PIXELS:,} × 1 / 1 × {LINE_PIXELS:,}",
                        f"{tall_wide['ratio']:.1f} ({tall_wide['tall']:.2f} / "
                        f"{tall_wide['wide']:.2f} ms)", "≤ 40", tall_wide["ratio"] <= 40))
    for operation, bound in (("encode", 2.2), ("decode", 1.3)):
        ratio = tiny[f"{operation}_ratio"]
        found.append(Target(f"8 × 8 {operation} call / `np.empty((8, 8), np.uint8)`",
                            f"{ratio:.2f} ({tiny[operation]:.0f} / {tiny['empty']:.0f} ns)",
                            f"≤ {bound}", ratio <= bound))
    speedup, copy_speedup = speedups
    found.append(Target(f"2 decoding threads / 1 ({largest})",
                        f"{speedup:.2f} (a raster copy: {copy_speedup:.2f})", "≥ 1.7",
                        speedup >= 1.7))
    extra, stream, raster, output = memory["decode"]
    found.append(Target("decode peak extra memory / output array",
                        f"{extra / output:.2f} ({extra / 2**20:.1f} MiB)", "≤ 1.1",
                        extra <= 1.1 * output))
    extra, stream, raster, _ = memory["encode"]
    found.append(Target("encode peak extra memory / (raster + stream)",
                        f"{extra / (raster + stream):.2f} ({extra / 2**20:.1f} MiB)", "≤ 1",
                        extra <= raster + stream))
    return found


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


def markdown(rows, codec_names, found: list[Target], context: dict) -> str:
    masks = {row["mask"]: row["class"] for row in rows}
    synthetic = sum(mask_class == SYNTHETIC for mask_class in masks.values())
    real_classes = len(set(masks.values()) - {SYNTHETIC})
    lines = [f"Measured {context['stamp']} on {machine()}; {len(masks)} masks "
             f"({len(masks) - synthetic} real in {real_classes} classes, {synthetic} synthetic); "
             f"{context['rounds']} interleaved rounds (seed {context['seed']}); "
             f"the run took {context['minutes']:.1f} min.", ""]
    lines += codec_table(rows, codec_names)
    lines += ["", "Every value is a median over masks, with the 25th–75th percentile of the "
              "masks in brackets. Per mask, every round times each codec's encode and decode "
              "and both floors once, in a freshly shuffled order, each on the mask, array or "
              "buffer it takes directly; ratios are taken within a round and their median over "
              "rounds kept. Speed-ups are peer time / rundle time (above 1: rundle is faster). "
              "Floors: `np.copyto` of the raster into an existing array (decode), "
              "`np.not_equal` of every row with the row above into an existing array (encode).",
              "", "Rundle per mask class (medians over the masks of the class):", ""]
    lines += class_table(rows)
    lines += ["", "| target | bound | measured | met |", "|---|---|---|---|"]
    lines += [f"| {t.measure} | {t.bound} | {t.measured} | {'yes' if t.met else 'no'} |"
              for t in found]
    lines += ["", f"The tall and wide masks hold the labels 0, 1, …, 255, 0, … with a new label "
              f"every {RUN_LENGTH:,} pixels; the 8 × 8 mask holds two labels split along the "
              "anti-diagonal. Their calls are timed in interleaved rounds as well.", ""]
    return "\n".join(lines)


def per_mask_markdown(rows) -> str:
    """Per mask and codec: times are medians over rounds, ratios medians of
    the ratios paired within a round."""
    lines = ["| mask | codec | bytes | ratio | encode ms | decode ms | encode MB/s | decode MB/s "
             "| encode / row-compare floor | decode / copy floor "
             "| rundle encode speed-up | rundle decode speed-up |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['mask']} | {r['codec']} | {r['size']} | {r['pixels'] / r['size']:.1f} "
                     f"| {1e3 * r['encode']:.3f} | {1e3 * r['decode']:.3f} "
                     f"| {r['pixels'] / r['encode'] / 1e6:.0f} | {r['pixels'] / r['decode'] / 1e6:.0f} "
                     f"| {r['encode_floor']:.2f} | {r['decode_floor']:.2f} "
                     f"| {r['encode_speedup']:.2f} | {r['decode_speedup']:.2f} |")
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
