"""overlap, remap and one object's cut-out from the stream, against what a
user does today with decoded rasters, on the real masks of both sets.

Usage: compare_relabel.py [-o REPORT.md] [--rounds N] [--quick]
Writes a markdown report (default docs/benchmark/compare-relabel.md).

Per mask, each operation and its NumPy counterpart run once per round, in
a freshly shuffled, seeded order (bench/rounds.py); the ratio of the two is
taken within each round, its median over rounds kept, and the report gives
the median over masks with the 25th-75th percentile. Every result is
checked against its counterpart's before anything is timed. Everything runs
on one thread (decode's threads=1 too), as NumPy does.

- overlap: ``pyrundle.overlap`` of a mask and a prediction of it (the mask
  shifted by 3 columns; the real pairs as they are), against decoding both
  and NumPy's fastest contingency table: a bincount of pair codes (label
  codes by ``np.unique``'s inverse for labels wider than a byte).
- remap: ``pyrundle.remap`` through a shuffle of the mask's labels (one for
  one, no merges), against decode, a lookup table, encode.
- cut-out: one object (the label of median area but 0) by ``decode(labels=,
  rows=, columns=)`` over its box, against decode, slice, compare.
"""

from __future__ import annotations

import argparse
import platform
import sys
import timeit
from pathlib import Path

import numpy as np

import pyrundle

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mask_sets import PROJECT_ROOT, real_masks, real_masks16  # noqa: E402
from rounds import interleaved_rounds, paired_ratio, spread  # noqa: E402

DOXA = "doxa_2JohnC1V3_"
CITYSCAPES = "cityscapes_frankfurt_000000_000294_"
REAL_PAIRS = [(DOXA + "groundtruth", DOXA + m) for m in ("niblack", "otsu", "sauvola", "su")]
REAL_PAIRS += [(CITYSCAPES + "labelIds_128x256", CITYSCAPES + "instanceIds_remapped_128x256"),
               (CITYSCAPES + "labelIds_128x256", CITYSCAPES + "labelTrainIds_128x256"),
               ("neuroproof_fibsem_gt_bodies_z125", "neuroproof_fibsem_overseg_z125")]
WIDE = 1000  # columns from which a map counts as wide for the cut-out


def numpy_overlap(a_stream: bytes, b_stream: bytes) -> tuple[np.ndarray, ...]:
    a = pyrundle.decode(a_stream, threads=1)
    b = pyrundle.decode(b_stream, threads=1)
    if a.dtype.itemsize == 1 and b.dtype.itemsize == 1:
        counts = np.bincount(a.ravel().astype(np.intp) * 256 + b.ravel(), minlength=65536)
        pairs = np.flatnonzero(counts)
        return pairs // 256, pairs % 256, counts[pairs]
    a_labels, a_codes = np.unique(a, return_inverse=True)
    b_labels, b_codes = np.unique(b, return_inverse=True)
    counts = np.bincount(a_codes.ravel() * len(b_labels) + b_codes.ravel())
    pairs = np.flatnonzero(counts)
    return a_labels[pairs // len(b_labels)], b_labels[pairs % len(b_labels)], counts[pairs]


def numpy_remap(stream: bytes, lookup: np.ndarray, version: int, interval: int) -> bytes:
    mask = pyrundle.decode(stream, threads=1)
    return pyrundle.encode(lookup[mask], version=version,
                           key_row_interval=None if version == 1 else interval)


def cut_out(stream: bytes, label: int, box: pyrundle.Box) -> np.ndarray:
    return pyrundle.decode(stream, rows=slice(box.y, box.y + box.h),
                           columns=slice(box.x, box.x + box.w), labels=[label], threads=1)


def numpy_cut_out(stream: bytes, label: int, box: pyrundle.Box) -> np.ndarray:
    mask = pyrundle.decode(stream, threads=1)
    return mask[box.y:box.y + box.h, box.x:box.x + box.w] == label


def same_overlap(ours: pyrundle.Overlap, theirs: tuple[np.ndarray, ...]) -> bool:
    return all(np.array_equal(np.asarray(x, np.int64), np.asarray(y, np.int64))
               for x, y in zip(ours, theirs))


def tasks_of(name: str, mask: np.ndarray, predicted: np.ndarray, version: int | None,
             rng: np.random.Generator) -> dict[str, dict[str, timeit.Timer]]:
    """The timers of each operation on one mask, checked first."""
    stream = pyrundle.encode(mask, version=version)
    other = pyrundle.encode(predicted, version=version)
    assert same_overlap(pyrundle.overlap(stream, other, threads=1), numpy_overlap(stream, other))
    tasks = {"overlap": {
        "ours": timeit.Timer(lambda: pyrundle.overlap(stream, other, threads=1)),
        "numpy": timeit.Timer(lambda: numpy_overlap(stream, other))}}
    info = pyrundle.info_buffer(stream)
    labels = np.unique(mask)
    if labels.max() < 1 << 20:
        shuffled = rng.permutation(labels)
        lookup = np.arange(int(labels.max()) + 1, dtype=mask.dtype)
        lookup[labels] = shuffled
        mapping = dict(zip(labels.tolist(), shuffled.tolist()))
        expected = numpy_remap(stream, lookup, info["version"], info["key_row_interval"])
        assert pyrundle.remap(stream, mapping) == expected, name
        tasks["remap"] = {
            "ours": timeit.Timer(lambda: pyrundle.remap(stream, mapping)),
            "numpy": timeit.Timer(lambda: numpy_remap(stream, lookup, info["version"],
                                                      info["key_row_interval"]))}
    objects = sorted((s for s in pyrundle.summaries(stream) if s.label != 0),
                     key=lambda s: s.area) or pyrundle.summaries(stream)
    chosen = objects[len(objects) // 2]
    assert np.array_equal(cut_out(stream, chosen.label, chosen.box),
                          numpy_cut_out(stream, chosen.label, chosen.box))
    tasks["cut-out"] = {
        "ours": timeit.Timer(lambda: cut_out(stream, chosen.label, chosen.box)),
        "numpy": timeit.Timer(lambda: numpy_cut_out(stream, chosen.label, chosen.box))}
    return tasks


def measured(cases, rounds: int, rng: np.random.Generator):
    """{(operation, version): [(name, width, speed-up)]}"""
    results: dict[tuple[str, str], list[tuple[str, int, float]]] = {}
    for name, mask, predicted in cases:
        for version, label in ((None, "1/2"), (3, "3")):
            tasks = tasks_of(name, mask, predicted, version, rng)
            timers = {(operation, side): timer for operation, pair in tasks.items()
                      for side, timer in pair.items()}
            seconds = interleaved_rounds(timers, rounds, rng, min_sample=0.01)
            for operation in tasks:
                ratio = paired_ratio(seconds, (operation, "numpy"), (operation, "ours"))
                results.setdefault((operation, label), []).append(
                    (name, mask.shape[1], ratio))
        print(f"  {name}", file=sys.stderr)
    return results


def shifted(mask: np.ndarray) -> np.ndarray:
    return np.roll(mask, 3, axis=1)


def report(pairs, everything, rounds: int) -> str:
    lines = ["# Compare and relabel from the stream", "",
             "Written by `bench/compare_relabel.py` (see its docstring for the method): "
             f"{rounds} interleaved rounds per mask, on one thread, {platform.machine()}, "
             f"Python {platform.python_version()}, NumPy {np.__version__}. Speed-up: the "
             "NumPy counterpart's time over pyrundle's, paired within a round; median over "
             "masks (25th-75th percentile). Version 1/2: the default version of each mask "
             "(1 for 8-bit labels, 2 for wider); every result checked before timing.", ""]
    for title, results in (("The real pairs", pairs), ("All real masks of both sets", everything)):
        lines += [f"## {title}", "",
                  "| operation | version | masks | speed-up median | 25th-75th |",
                  "|---|---|---:|---:|---|"]
        for (operation, version), rows in sorted(results.items()):
            middle, low, high = spread([ratio for _, _, ratio in rows])
            lines.append(f"| {operation} | {version} | {len(rows)} | {middle:.1f}x | "
                         f"{low:.1f}-{high:.1f}x |")
            if operation == "cut-out":
                wide = [ratio for _, width, ratio in rows if width >= WIDE]
                if wide:
                    middle, low, high = spread(wide)
                    lines.append(f"| cut-out, maps >= {WIDE} columns wide | {version} | "
                                 f"{len(wide)} | {middle:.1f}x | {low:.1f}-{high:.1f}x |")
        lines.append("")
    lines += ["## Per mask (all masks, speed-up)", "",
              "| mask | width | " + " | ".join(f"{o} v{v}" for o, v in sorted(everything)) + " |",
              "|---|---:|" + "---:|" * len(everything)]
    by_mask: dict[str, dict[tuple[str, str], float]] = {}
    widths: dict[str, int] = {}
    for key, rows in everything.items():
        for name, width, ratio in rows:
            by_mask.setdefault(name, {})[key] = ratio
            widths[name] = width
    for name, ratios in by_mask.items():
        cells = [f"{ratios[key]:.1f}" if key in ratios else "-" for key in sorted(everything)]
        lines.append(f"| {name} | {widths[name]} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", type=Path,
                        default=PROJECT_ROOT / "docs" / "benchmark" / "compare-relabel.md")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="the real pairs only")
    args = parser.parse_args()
    rng = np.random.default_rng(29)
    masks = {**real_masks(), **real_masks16()}
    pair_cases = [(predicted, masks[true], masks[predicted]) for true, predicted in REAL_PAIRS
                  if true in masks and predicted in masks]
    pairs = measured(pair_cases, args.rounds, rng)
    everything = {} if args.quick else measured(
        [(name, mask, shifted(mask)) for name, mask in masks.items()], args.rounds, rng)
    args.output.write_text(report(pairs, everything, args.rounds))
    print(args.output)


if __name__ == "__main__":
    main()
