"""rundle side by side with peer codecs, in one process, on the same masks.

Per mask, every codec's encode and decode and two memory-bandwidth floors
run in interleaved rounds (each round all of them once, in shuffled order);
ratios are paired within a round. Reports per codec the stream sizes, the
throughput, the time over the floors and rundle's speed relative to it
(medians over masks with their spread), rundle per mask class, and the
targets: those ratios, the per-call cost on an 8 x 8 mask, a tall against a
wide mask, the two-thread decoding speed-up and the peak extra memory of the
largest mask. Writes a Markdown report, a per-mask table and a plot, and
prints their names."""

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


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a development run of well under a minute: 3 rounds, one real "
                             "mask per class and the two smallest synthetic ones; the report "
                             "goes to a temporary folder unless -o says otherwise")
    parser.add_argument("-o", "--out", type=Path,
                        help="folder for the report and plot (default: docs/benchmark)")
    parser.add_argument("--rounds", type=int,
                        help="interleaved rounds per mask (default 31; 3 with --quick)")
    parser.add_argument("--min-sample", type=float, default=0.002,
                        help="seconds one timed sample of back-to-back calls lasts at least "
                             "(default 0.002)")
    parser.add_argument("--seed", type=int, default=13,
                        help="seed of the shuffled order within rounds (default 13)")
    args = parser.parse_args()
    args.rounds = args.rounds or (3 if args.quick else 31)
    if args.out is None:
        args.out = (Path(tempfile.gettempdir()) / "rundle-benchmark-quick" if args.quick
                    else HERE.parent / "docs" / "benchmark")
    return args


def main() -> int:
    args = arguments()
    started = time.perf_counter()
    args.out.mkdir(parents=True, exist_ok=True)
    settings = measure.Settings(args.rounds, args.min_sample, np.random.default_rng(args.seed))

    masks = mask_sets.classed_masks(quick=args.quick)
    codecs = peers.all_codecs()
    codec_names = [codec.name for codec in codecs]
    print(f"{len(masks)} masks, {args.rounds} rounds, codecs: {', '.join(codec_names)}",
          file=sys.stderr)
    rows = []
    for index, (mask_class, name, mask) in enumerate(masks, 1):
        rows += measure.mask_rows(mask_class, name, mask, codecs, settings)
        print(f"  {index}/{len(masks)} {name} ({time.perf_counter() - started:.0f} s)",
              file=sys.stderr)
    tiny = measure.tiny_call_ratios(settings)
    tall_wide = measure.tall_wide_ratio(settings)
    _, largest, largest_mask = max(masks, key=lambda item: item[2].size)
    speedups = measure.decode_thread_speedups(largest_mask)
    memory = measure.peak_memory(largest_mask)
    found = report.targets(rows, tiny, tall_wide, speedups, memory, largest)
    context = {"stamp": datetime.date.today().isoformat(), "rounds": args.rounds,
               "seed": args.seed, "minutes": (time.perf_counter() - started) / 60}

    text = report.markdown(rows, codec_names, found, context)
    report_path = args.out / "benchmark.md"
    report_path.write_text(text)
    detail_path = args.out / "benchmark-per-mask.md"
    detail_path.write_text(report.per_mask_markdown(rows))
    plot_path = args.out / "benchmark.png"
    report.plot(rows, codec_names, plot_path)
    print(text)
    print(f"report: {report_path}\nper mask: {detail_path}\nplot: {plot_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
