"""The benchmarks' Markdown reports, per-mask tables and plot, rendered from
the rows of measure.mask_rows and the other measurements: the 8-bit
benchmark's, then the wide-label benchmark's."""

from __future__ import annotations

import os
import platform
import statistics
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from mask_sets import SYNTHETIC, LINE_PIXELS, RUN_LENGTH, WIDENED, WIDENING_FACTOR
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


def rundle_sizes(rows) -> dict[str, int]:
    """Rundle's stream size by mask."""
    return {row["mask"]: row["size"] for row in rows if row["codec"] == RUNDLE}


def with_spread(values: tuple[float, float, float]) -> str:
    middle, low, high = values
    return f"{middle:.2f} ({low:.2f}–{high:.2f})"


def codec_table(rows, codec_names) -> list[str]:
    rundle_size = rundle_sizes(rows)
    lines = ["| codec | masks | ratio (all bytes) | rundle size / codec size | encode MB/s (median) "
             "| decode MB/s (median) | encode / row-compare floor | decode / copy floor "
             "| rundle encode speed-up | rundle decode speed-up |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in codec_names:
        items = [row for row in rows if row["codec"] == name]
        if not items:
            continue
        size = sum(row["size"] for row in items)
        cells = [name, str(len(items)), f"{sum(row['raw'] for row in items) / size:.1f}",
                 f"{sum(rundle_size[row['mask']] for row in items) / size:.2f}"]
        cells += [f"{statistics.median(row['raw'] / row[key] / 1e6 for row in items):.0f}"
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


def speed_target(operation: str, peer: str) -> str:
    """The name of the target of rundle's speed ratio to a peer."""
    return f"{operation} speed / {peer}"


def targets(rows, tiny, tall_wide, speedups, memory, largest) -> list[Target]:
    real = any(row["class"] != SYNTHETIC for row in rows)
    copy_ratio = over_masks(rows, RUNDLE, "decode_floor", real_only=real)
    found = []
    for operation, peer, bound in (("encode", "lz4", 1.5), ("encode", "zstd-1", 3),
                                   ("decode", "lz4", 2.8), ("decode", "zstd-1", 3.3)):
        value = over_masks(rows, peer, f"{operation}_speedup")
        found.append(Target(speed_target(operation, peer), with_spread(value),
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
    """Per mask and codec: times are medians over rounds, ratios of times
    medians of the ratios paired within a round."""
    rundle_size = rundle_sizes(rows)
    lines = ["| mask | codec | bytes | ratio | rundle size / codec size | encode ms | decode ms "
             "| encode MB/s | decode MB/s | encode / row-compare floor | decode / copy floor "
             "| rundle encode speed-up | rundle decode speed-up |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['mask']} | {r['codec']} | {r['size']} | {r['raw'] / r['size']:.1f} "
                     f"| {rundle_size[r['mask']] / r['size']:.2f} "
                     f"| {1e3 * r['encode']:.3f} | {1e3 * r['decode']:.3f} "
                     f"| {r['raw'] / r['encode'] / 1e6:.0f} | {r['raw'] / r['decode'] / 1e6:.0f} "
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
        ratio = [r["raw"] / r["size"] for r in items]
        for axis, key in zip(axes, ("encode", "decode")):
            speed = [r["raw"] / r[key] / 1e6 for r in items]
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


# The wide-label benchmark's report (bench/labels16.py).

# The speed ratios to peers that the wide labels aim at: the 8-bit codec's,
# as the targets table of the 8-bit report states them.
SPEED_AIMS = [("encode", "lz4"), ("encode", "zstd-1"), ("decode", "lz4"), ("decode", "zstd-1")]


def eight_bit_figures(report_path: Path) -> dict[tuple[str, str], float]:
    """The median speed ratios to peers measured for 8-bit masks, read from
    the targets table of the 8-bit report (rows "| encode speed / lz4 |
    bound | median (spread) | met |"); nothing for a missing report."""
    if not report_path.is_file():
        return {}
    figures = {}
    for line in report_path.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        for operation, peer in SPEED_AIMS:
            if len(cells) == 4 and cells[0] == speed_target(operation, peer):
                figures[operation, peer] = float(cells[2].split()[0])
    return figures


def real_wide(rows) -> list[dict]:
    """The rows of the real wide label images (neither widened nor synthetic)."""
    return [row for row in rows if row["class"] not in (WIDENED, SYNTHETIC)]


def size_ratios(rows, codec: str) -> list[float]:
    """Per mask: rundle's stream size over the codec's."""
    rundle_size = rundle_sizes(rows)
    return [rundle_size[row["mask"]] / row["size"] for row in rows if row["codec"] == codec]


def wide_aims(rows, eight_bit: dict[tuple[str, str], float]) -> list[Target]:
    """Rundle's size against zstd-1's on every real wide map, and its speed
    ratios to peers against the 8-bit codec's."""
    found = []
    ratios = size_ratios(real_wide(rows), "zstd-1")
    if ratios:
        smaller = sum(ratio <= 1 for ratio in ratios)
        found.append(Target("rundle size / zstd-1 size, real wide label images",
                            f"{with_spread(spread(ratios))}; ≤ 1 on {smaller} of {len(ratios)}",
                            "≤ 1 on each", smaller == len(ratios)))
    for operation, peer in SPEED_AIMS:
        value = over_masks(rows, peer, f"{operation}_speedup")
        real = over_masks(real_wide(rows), peer, f"{operation}_speedup")[0]
        bound = eight_bit.get((operation, peer))
        found.append(Target(f"{speed_target(operation, peer)}, all wide masks",
                            f"{with_spread(value)}; real wide: {real:.2f}",
                            "—" if bound is None else f"≥ {bound:.2f} (8-bit)",
                            bound is not None and value[0] >= bound))
    return found


def readme_table(rows, codec_names) -> list[str]:
    """The short table for the README: per peer, medians over the real wide
    label images (all wide masks when there are none)."""
    items = real_wide(rows) or rows
    lines = ["| codec | ratio to raw array | rundle size / codec size | rundle encode speed-up "
             "| rundle decode speed-up |", "|---|---:|---:|---:|---:|"]
    for name in codec_names:
        ratios = [row["raw"] / row["size"] for row in items if row["codec"] == name]
        if not ratios:
            continue
        cells = [name, f"{statistics.median(ratios):.1f}",
                 f"{statistics.median(size_ratios(items, name)):.2f}"]
        cells += [f"{over_masks(items, name, key)[0]:.2f}"
                  for key in ("encode_speedup", "decode_speedup")]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def size_table(rows, codec_names) -> list[str]:
    """Per codec: masks, median ratio to the raw array and median rundle
    size over the codec's, with their spreads."""
    lines = ["| codec | masks | ratio to raw array | rundle size / codec size |",
             "|---|---:|---:|---:|"]
    for name in codec_names:
        ratios = [row["raw"] / row["size"] for row in rows if row["codec"] == name]
        if ratios:
            lines.append(f"| {name} | {len(ratios)} | {with_spread(spread(ratios))} "
                         f"| {with_spread(spread(size_ratios(rows, name)))} |")
    return lines


# Version-2 measurements: (heading, value, aim text, aim met) per large mask.
KEY_ROWS_AIM, THREADS_AIM, TAIL_AIM = 1.02, 1.6, 0.05


def version2_tables(large: list[dict]) -> list[str]:
    """The four tables of the version-2 measurements on the large masks,
    each with its aim beside the values."""
    def met(value: bool) -> str:
        return "yes" if value else "no"

    lines = ["(a) Stream size with the key rows the encoder chooses (every K-th row) "
             "over the size without key rows:", "",
             "| mask | shape | K | bytes with key rows | bytes without | ratio | aim | met |",
             "|---|---|---:|---:|---:|---:|---|---|"]
    for item in large:
        ratio = item["size"] / item["size_without"]
        lines.append(f"| {item['mask']} | {item['shape']} | {item['interval']} | "
                     f"{item['size']:,} | {item['size_without']:,} | {ratio:.4f} | "
                     f"≤ {KEY_ROWS_AIM} | {met(ratio <= KEY_ROWS_AIM)} |")
    lines += ["", "(b) Decoding on 2 threads into an existing array (`out=`): speed-up over "
              "1 thread, beside that of the copy floor (`np.copyto` of each half of the rows "
              "into an existing array on a pool of 2 threads, over one `np.copyto`). Into a "
              "new array, the first touch of its pages costs as much again here, and this "
              "machine's kernel serves those faults one thread at a time:", "",
              "| mask | 1-thread decode ms | decode 2 threads / 1 | copy 2 threads / 1 | aim | met |",
              "|---|---:|---:|---:|---|---|"]
    for item in large:
        lines.append(f"| {item['mask']} | {item['decode_ms']:.2f} | {item['threads']:.2f} | "
                     f"{item['copy_threads']:.2f} | ≥ {THREADS_AIM} | "
                     f"{met(item['threads'] >= THREADS_AIM)} |")
    lines += ["", "(c) Decoding the last 1 % of the rows (`rows=slice(h - h // 100, h)`), "
              "which starts at the last key row above them, over a full decode (both on 1 "
              "thread):", "",
              "| mask | rows decoded | K | time / full decode | aim | met |",
              "|---|---:|---:|---:|---|---|"]
    for item in large:
        lines.append(f"| {item['mask']} | {item['tail_rows']} | {item['interval']} | "
                     f"{item['tail']:.3f} | ≤ {TAIL_AIM} | {met(item['tail'] <= TAIL_AIM)} |")
    lines += ["", "(d) The checksum's cost: decode time of the 8-bit mask's version-2 stream "
              "over its version-1 stream (no key rows in either, 1 thread), so that only "
              "the checksum differs (the real wide map has no 8-bit form):", "",
              "| mask | version 2 / version 1 decode time |", "|---|---:|"]
    for item in large:
        if "checksum" in item:
            lines.append(f"| {item['mask']} | {item['checksum']:.3f} |")
    return lines


def labels16_markdown(rows, codec_names, aims: list[Target], large: list[dict],
                      context: dict) -> str:
    masks = {row["mask"]: row["class"] for row in rows}
    real = len({row["mask"] for row in real_wide(rows)})
    widened = sum(mask_class == WIDENED for mask_class in masks.values())
    synthetic = sum(mask_class == SYNTHETIC for mask_class in masks.values())
    rounds = [row["rounds"] for row in rows if row["codec"] == RUNDLE]
    lines = ["**A quick development run (a few masks, few rounds): the figures are only "
             "indicative.**", ""] if context["quick"] else []
    lines += [f"Measured {context['stamp']} on {machine()}; {len(masks)} masks: {real} real "
             f"wide label images (uint16 and uint32), {widened} real 8-bit ones and "
             f"{synthetic} synthetic ones widened to uint16 (label v becomes "
             f"{WIDENING_FACTOR}·v: the same runs, every label but 0 above 255); up to "
             f"{context['rounds']} interleaved rounds per mask (seed {context['seed']}; "
             f"{min(rounds)}–{max(rounds)} within the budget of {context['budget']:g} s "
             f"per mask); the run took {context['minutes']:.1f} min.", "",
             "Short table (medians over the real wide label images; speed-ups are peer time "
             "/ rundle time):", ""]
    lines += readme_table(rows, codec_names)
    lines += ["", "Aims (medians over masks, 25th–75th percentile in brackets; the 8-bit "
              "figures are the medians of the 8-bit benchmark, docs/benchmark/benchmark.md):",
              "", "| aim | bound | measured | met |", "|---|---|---|---|"]
    lines += [f"| {t.measure} | {t.bound} | {t.measured} | {'yes' if t.met else 'no'} |"
              for t in aims]
    lines += ["", "Sizes over all wide masks, then over the real wide label images alone:", ""]
    lines += size_table(rows, codec_names)
    lines += [""]
    lines += size_table(real_wide(rows), codec_names)
    lines += ["", "Speeds over all wide masks:", ""]
    lines += codec_table(rows, codec_names)
    lines += ["", "Every value is a median over masks, with the 25th–75th percentile of the "
              "masks in brackets. Per mask, every round times each codec's encode and decode "
              "and both floors once, in a freshly shuffled order, each on the array it takes "
              "directly (zstd and lz4 compress the array through the buffer protocol; PNG "
              "through OpenCV takes uint8 and uint16 only, so not the uint32 maps; TIFF is "
              "written to and read from memory); ratios are taken within a round and their "
              "median over rounds kept. Every codec decodes on one thread, rundle too "
              "(`threads=1`; its default uses every core on streams with key rows, measured "
              "in (b) below). Sizes and MB/s count the raw array's bytes.",
              "", "Rundle per mask class (medians over the masks of the class):", ""]
    lines += class_table(rows)
    lines += ["", "## Version 2 on the large masks", ""]
    lines += version2_tables(large)
    lines += [""]
    return "\n".join(lines)


# The real sets' report (bench/real_sets.py): every codec on both real mask
# sets, sizes and speeds relative to zstd -1.

def significant(values: tuple[float, float, float]) -> str:
    """A median and its spread to three significant digits (speeds relative
    to zstd -1 span from thousandths to tens)."""
    middle, low, high = values
    return f"{middle:.3g} ({low:.3g}–{high:.3g})"


def real_set_summary(rows, codec_names) -> list[str]:
    """Per codec: the masks it took, the median raw size / stored size and
    its speeds relative to zstd -1, each with the 25th–75th percentiles over
    masks, and the rounds it ran."""
    lines = ["| codec | masks | raw size / stored size | encode speed / zstd -1 "
             "| decode speed / zstd -1 | encode ns / run | decode ns / run | rounds |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name in codec_names:
        items = [row for row in rows if row["codec"] == name]
        if not items:
            continue
        ratios = spread([row["raw"] / row["size"] for row in items])
        speeds = [spread([row[f"{operation}_vs_zstd1"] for row in items
                          if f"{operation}_vs_zstd1" in row])
                  for operation in ("encode", "decode")]
        per_run = [statistics.median(1e9 * row[operation] / row["runs"] for row in items)
                   for operation in ("encode", "decode")]
        counts = [row["rounds"] for row in items]
        lines.append(f"| {name} | {len(items)} | {with_spread(ratios)} | "
                     f"{significant(speeds[0])} | {significant(speeds[1])} | "
                     f"{per_run[0]:.0f} | {per_run[1]:.0f} | {min(counts)}–{max(counts)} |")
    return lines


def larger_than(rows, codec: str, peer: str) -> tuple[list[str], int]:
    """The masks whose `codec` stream is larger than their `peer` stream,
    and how many masks both streams were made of."""
    peer_size = {row["mask"]: row["size"] for row in rows if row["codec"] == peer}
    both = [row for row in rows if row["codec"] == codec and row["mask"] in peer_size]
    return [row["mask"] for row in both if row["size"] > peer_size[row["mask"]]], len(both)


# The checks of every rundle row: (peer, what the check says).
SIZE_CHECKS = [("zstd-19", "its zstd -19 stream"), ("crackle", "its crackle stream")]


def size_checks(rows, codec_names) -> list[str]:
    lines = ["| check | compared masks | larger | met |", "|---|---:|---|---|"]
    for name in codec_names:
        if not name.startswith(RUNDLE):
            continue
        for peer, what in SIZE_CHECKS:
            larger, compared = larger_than(rows, name, peer)
            listed = ", ".join(larger) if larger else "none"
            met = "yes" if compared and not larger else "no" if compared else "—"
            lines.append(f"| {name}: no real mask larger than {what} | {compared} | {listed} "
                         f"| {met} |")
    return lines


def real_set_per_mask(rows) -> list[str]:
    """Per mask and codec: bytes, raw size / stored size, median ms per call,
    speeds relative to zstd -1 and times over the floors."""
    lines = ["| mask | shape | dtype | codec | rounds | bytes | raw / stored | encode ms "
             "| decode ms | encode speed / zstd -1 | decode speed / zstd -1 "
             "| encode / row-compare floor | decode / copy floor |",
             "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        shape = " × ".join(str(extent) for extent in r["shape"])
        lines.append(f"| {r['mask']} | {shape} | {r['dtype']} | {r['codec']} | {r['rounds']} "
                     f"| {r['size']} | {r['raw'] / r['size']:.1f} | {1e3 * r['encode']:.3f} "
                     f"| {1e3 * r['decode']:.3f} | {r.get('encode_vs_zstd1', float('nan')):.3g} "
                     f"| {r.get('decode_vs_zstd1', float('nan')):.3g} "
                     f"| {r['encode_floor']:.2f} | {r['decode_floor']:.2f} |")
    return lines


def key_rows_table(items: list[dict]) -> list[str]:
    lines = ["| mask | shape | codec | key-row interval | bytes | bytes with "
             "`key_row_interval=0` | key rows' share | decode 1 thread ms "
             "| 2 threads / 1 (speed-up) | rounds |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for item in items:
        if "fault" in item:
            lines.append(f"| {item['mask']} | {item['shape']} | {item['codec']} | "
                         f"not measured: {item['fault']} |" + " |" * 6)
            continue
        lines.append(f"| {item['mask']} | {item['shape']} | {item['codec']} | "
                     f"{item['interval']} | {item['size']:,} | {item['size_without']:,} | "
                     f"{100 * item['share']:.2f} % | {item['decode_ms']:.2f} | "
                     f"{item['threads']:.2f} | {item['rounds']} |")
    return lines


def real_sets_plot(sets: list[dict], codec_names, path: Path) -> None:
    """Stored size against speed relative to zstd -1, encode and decode, of
    every codec on both sets: a small dot per mask, a large one at the
    codec's medians (the summaries' masks only)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(len(sets), 2, figsize=(13, 5.2 * len(sets)), squeeze=False)
    colours = plt.get_cmap("tab20")
    for row_axes, item in zip(axes, sets):
        rows = [row for row in item["rows"] if row["mask"] not in item["left_out"]]
        for index, name in enumerate(codec_names):
            items = [row for row in rows if row["codec"] == name]
            for axis, operation in zip(row_axes, ("encode", "decode")):
                points = [(row[f"{operation}_vs_zstd1"], row["raw"] / row["size"])
                          for row in items if f"{operation}_vs_zstd1" in row]
                if not points:
                    continue
                speed, ratio = zip(*points)
                axis.scatter(speed, ratio, s=8, alpha=0.25, color=colours(index))
                axis.scatter([statistics.median(speed)], [statistics.median(ratio)], s=110,
                             color=colours(index), edgecolor="black", label=name)
        for axis, operation in zip(row_axes, ("encode", "decode")):
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.axvline(1.0, color="grey", linewidth=0.8)
            axis.set_xlabel(f"{operation} speed / zstd -1 (log; right of 1 is faster)")
            axis.set_ylabel("raw size / stored size (log)")
            axis.grid(True, which="both", alpha=0.3)
            axis.set_title(f"{item['title']}: {operation}")
        row_axes[1].legend(loc="best", fontsize=7)
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def real_sets_markdown(sets: list[dict], codec_names, key_rows: list[dict],
                       context: dict) -> str:
    """The report: per set its summary table, the size checks and the codecs
    refused or left out; then the key rows and threads on the two large
    maps; `sets` holds each set's title, rows, left-out masks, refusals and
    the codecs that cannot take its masks."""
    lines = ["**A quick development run (a few masks, few rounds): the speeds are only "
             "indicative.**", ""] if context["quick"] else []
    lines += [f"Measured {context['stamp']} on {machine()}; up to {context['rounds']} "
              f"interleaved rounds per mask, up to {context['slow_rounds']} for the slow "
              f"codecs ({', '.join(context['slow'])}), seed {context['seed']}; "
              f"{context['budget']}; the run took {context['minutes']:.1f} min.", "",
              "Every value is a median over masks with the 25th–75th percentile in brackets. "
              "Per mask, every codec's stream is first decoded and compared with the mask "
              "(values, dtype and shape); a codec that fails that is refused and not timed. "
              "Then every round times each codec's encode and decode and two floors once, in "
              "a freshly shuffled order; a slow codec runs in the first rounds only. A speed "
              "relative to zstd -1 is zstd -1's time over the codec's in the same round, its "
              "median over the rounds both ran (above 1: faster than zstd -1). Every codec "
              "runs on one thread (rundle decodes with `threads=1`).", ""]
    for item in sets:
        lines += [f"## {item['title']}", "", item["description"], ""]
        summary = [row for row in item["rows"] if row["mask"] not in item["left_out"]]
        masks = len({row["mask"] for row in summary})
        if item["left_out"]:
            lines += [f"Summary over {masks} masks; left out of it (but in the per-mask "
                      f"table and the checks): {', '.join(sorted(item['left_out']))}.", ""]
        lines += real_set_summary(summary, codec_names) if masks else ["No mask to summarise."]
        lines += ["", "Checks over every mask of the set:", ""]
        lines += size_checks(item["rows"], codec_names)
        notes = [f"- {codec} on {mask}: refused, {fault}"
                 for (mask, codec), fault in sorted(item["refused"].items())]
        notes += [f"- {codec}: {reason}" for codec, reason in item["not_taken"].items()]
        if notes:
            lines += ["", "Not measured:", ""] + notes
        lines += [""]
    if key_rows:
        lines += ["## Key rows and decoding threads", "",
                  "The key rows' share is (bytes with the encoder's own key-row interval − "
                  "bytes with `key_row_interval=0`) / bytes with it. Decoding into an existing "
                  "array (`pyrundle.decode(s, out=arr, threads=2)` against `threads=1`), "
                  "paired in interleaved rounds: one thread's time over two threads'.", ""]
        lines += key_rows_table(key_rows)
        lines += [""]
    return "\n".join(lines)
