"""Rundle on wide labels (uint16 and uint32: version-2 streams) beside peer
codecs, and the costs and gains of version 2's key rows and checksum.

The masks: the real wide label images, the real 8-bit ones and the synthetic
ones widened to uint16 (mask_sets.classed_wide_masks). Per mask, every
codec's encode and decode (rundle, PNG-16 through OpenCV, zstd levels 1 and
19, lz4, TIFF with zlib through tifffile) and the two memory-bandwidth
floors run in interleaved rounds, as in benchmark.py, every codec on one
thread; the rounds of one mask stop early when they outgrow the time budget.
On the large masks: the stream size with key rows against without, decoding
on two threads against one, decoding the last 1 % of the rows against all,
and the checksum's decode cost. Writes labels16.md (summary, aims, the
version-2 tables and a short table for the README) and
labels16-per-mask.md, and prints their names."""

from __future__ import annotations

import argparse
import datetime
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import mask_sets
import measure
import peers
import report

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent / "docs" / "benchmark"


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a development run of about a minute: 3 rounds, one real mask "
                             "per class and the two smallest synthetic ones, beside the large "
                             "masks; the report goes to a temporary folder unless -o says "
                             "otherwise")
    parser.add_argument("-o", "--out", type=Path,
                        help="folder for the report (default: docs/benchmark)")
    parser.add_argument("--rounds", type=int,
                        help="interleaved rounds per mask at most (default 31; 3 with --quick)")
    parser.add_argument("--budget", type=float,
                        help="seconds the rounds of one mask may take; fewer rounds (at least "
                             "3) beyond it (default 2; 0.5 with --quick)")
    parser.add_argument("--min-sample", type=float, default=0.002,
                        help="seconds one timed sample of back-to-back calls lasts at least "
                             "(default 0.002)")
    parser.add_argument("--seed", type=int, default=13,
                        help="seed of the shuffled order within rounds (default 13)")
    args = parser.parse_args()
    args.rounds = args.rounds or (3 if args.quick else 31)
    if args.budget is None:
        args.budget = 0.5 if args.quick else 2.0
    if args.out is None:
        args.out = (Path(tempfile.gettempdir()) / "rundle-labels16-quick" if args.quick
                    else DOCS)
    return args


def codec_rows(masks, settings: measure.Settings, started: float) -> list[dict]:
    rows = []
    for index, (mask_class, name, mask) in enumerate(masks, 1):
        rows += measure.mask_rows(mask_class, name, mask, peers.wide_codecs(mask.dtype),
                                  settings)
        print(f"  {index}/{len(masks)} {name} ({time.perf_counter() - started:.0f} s)",
              file=sys.stderr)
    return rows


def version2_items(settings: measure.Settings) -> list[dict]:
    """The version-2 measurements of every large mask."""
    items = []
    for name, mask, eight_bit in mask_sets.large_wide_masks():
        items.append({"mask": name, "shape": f"{mask.shape[0]} × {mask.shape[1]}",
                      **measure.key_row_sizes(name, mask),
                      **measure.version2_ratios(name, mask, eight_bit, settings)})
        print(f"  version 2: {name}", file=sys.stderr)
    return items


def eight_bit_report(out: Path) -> Path:
    """The 8-bit benchmark's report beside this one (as scripts/bench.sh
    writes them), else the one in docs/benchmark."""
    beside = out / "benchmark.md"
    return beside if beside.is_file() else DOCS / "benchmark.md"


def main() -> int:
    args = arguments()
    started = time.perf_counter()
    args.out.mkdir(parents=True, exist_ok=True)
    settings = measure.Settings(args.rounds, args.min_sample, np.random.default_rng(args.seed),
                                args.budget)

    masks = mask_sets.classed_wide_masks(quick=args.quick)
    codec_names = [codec.name for codec in peers.wide_codecs(np.dtype(np.uint16))]
    print(f"{len(masks)} masks, up to {args.rounds} rounds, codecs: {', '.join(codec_names)}",
          file=sys.stderr)
    rows = codec_rows(masks, settings, started)
    large = version2_items(settings)
    aims = report.wide_aims(rows, report.eight_bit_figures(eight_bit_report(args.out)))
    context = {"stamp": datetime.date.today().isoformat(), "rounds": args.rounds,
               "seed": args.seed, "budget": args.budget, "quick": args.quick,
               "minutes": (time.perf_counter() - started) / 60}

    text = report.labels16_markdown(rows, codec_names, aims, large, context)
    report_path = args.out / "labels16.md"
    report_path.write_text(text)
    detail_path = args.out / "labels16-per-mask.md"
    detail_path.write_text(report.per_mask_markdown(rows))
    print(text)
    print(f"report: {report_path}\nper mask: {detail_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
