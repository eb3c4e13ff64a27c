"""Rundle and its peer codecs on both real mask sets: the 38 one-byte masks
(../shared/data/masks) and the 16 wide instance maps (../shared/data/masks16,
uint16 and uint32), each read in place.

The codecs: rundle in its default stream version and, when this pyrundle
writes it, version 3 as a codec of its own; zstd -1 and -19; lz4; PNG,
lossless WebP and lossless JPEG XL at efforts 7 and 9 through imagecodecs;
crackle alone and under zstd -19; compresso under zstd -19 (peers.py says
what each is given). Every stream is checked to decode back exactly before
any timing; then per mask every codec's encode and decode and the two floors
run in interleaved rounds in shuffled order, the slow codecs in fewer
rounds. Per set: the median raw size / stored size of every codec and its
encode and decode speed relative to zstd -1 (paired within rounds), with
their 25th–75th percentiles, and whether any mask's rundle stream is larger
than its zstd -19 or its crackle stream; the wide set's summary leaves out
the 5471 × 7602 map, its per-mask table does not. Then the key rows' share
of the stream and two decoding threads against one on the 5471 × 7602 cell
map and the 2448 × 2448 land-cover map. Writes real-sets.md,
real-sets-per-mask.md and real-sets.png (stored size against encode and
decode speed, every codec on both sets) and prints their names."""

from __future__ import annotations

import argparse
import dataclasses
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

# The wide set's map that its summary leaves out, and the two large maps of
# the key-row and thread measurements: (set, file stem).
LARGEST_WIDE = "pciseq_ca1_cells_5471x7602"
LARGE_MAPS = [("wide", LARGEST_WIDE), ("one-byte", "deepglobe_landcover_119")]
# Seconds kept for the key-row and thread measurements at the end.
KEY_ROWS_RESERVE = 30.0


def arguments(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a development run of about two minutes: one real mask per "
                             "class below 4 million pixels, 3 rounds (slow codecs 1), the "
                             "key rows and threads on both large maps; the report goes to a "
                             "temporary folder unless -o says otherwise")
    parser.add_argument("-o", "--out", type=Path,
                        help="folder for the report (default: docs/benchmark)")
    parser.add_argument("--rounds", type=int,
                        help="interleaved rounds per mask at most (default 31; 3 with --quick)")
    parser.add_argument("--slow-rounds", type=int,
                        help="rounds per mask at most of the slow codecs "
                             f"({', '.join(sorted(peers.SLOW))}; default 5; 1 with --quick)")
    parser.add_argument("--minutes", type=float,
                        help="the whole run's time budget: each mask's rounds get an even "
                             "share of what is left, down to 3 rounds (slow codecs 1) "
                             "(default 20; none with --quick)")
    parser.add_argument("--masks", nargs="+", metavar="STEM",
                        help="only these masks (file stems) of either set, for development")
    parser.add_argument("--min-sample", type=float, default=0.002,
                        help="seconds one timed sample of back-to-back calls lasts at least "
                             "(default 0.002)")
    parser.add_argument("--seed", type=int, default=13,
                        help="seed of the shuffled order within rounds (default 13)")
    args = parser.parse_args(argv)
    args.rounds = args.rounds or (3 if args.quick else 31)
    if args.slow_rounds is None:
        args.slow_rounds = 1 if args.quick else 5
    if args.minutes is None and not args.quick:
        args.minutes = 20.0
    if args.out is None:
        args.out = Path(tempfile.gettempdir()) / "rundle-real-sets-quick" if args.quick else DOCS
    return args


SETS = {
    "one-byte": ("The one-byte masks",
                 "The real uint8 masks of ../shared/data/masks."),
    "wide": ("The wide instance maps",
             "The real uint16 and uint32 maps of ../shared/data/masks16."),
}


def real_sets(quick: bool, only=None) -> dict[str, list[tuple[str, str, np.ndarray]]]:
    """(class, name, mask) of each set's masks; quick: the first mask of each
    class among those below mask_sets.LARGE_PIXELS; `only`: the masks of
    these names alone."""
    found = {"one-byte": mask_sets.real_masks(), "wide": mask_sets.real_masks16()}
    sets = {}
    for key, masks in found.items():
        items = [(mask_sets.source_class(name), name, mask) for name, mask in masks.items()]
        if quick:
            items, _ = mask_sets.quick_selection(
                [item for item in items if item[2].size < mask_sets.LARGE_PIXELS], [])
        sets[key] = [item for item in items if only is None or item[1] in only]
    return sets


def not_taken(codecs, masks) -> dict[str, str]:
    """The codecs that do not accept some of the masks, with those masks'
    dtypes."""
    notes = {}
    for codec in codecs:
        refused = sorted({mask.dtype.name for _, _, mask in masks if not codec.accepts(mask)})
        if refused:
            notes[codec.name] = f"cannot take some masks ({', '.join(refused)})"
    return notes


def mask_budget(deadline: float | None, masks_left: int) -> float | None:
    """An even share of the seconds left (less the reserve of the key-row
    measurements) for the rounds of each mask still to come."""
    if deadline is None:
        return None
    return max(0.0, (deadline - time.perf_counter() - KEY_ROWS_RESERVE) / masks_left)


def codec_rows(sets, settings: measure.Settings, deadline: float | None, started: float):
    """Every mask of both sets, the largest first (so that the even shares
    of the budget that is left go to the masks whose rounds are cheap):
    each set's rows, refusals and the codecs missing or unable to take some
    of its masks, and every codec name met."""
    queue = sorted(((key, item) for key, items in sets.items() for item in items),
                   key=lambda entry: -entry[1][2].nbytes)
    results = {key: {"rows": [], "refused": {}, "not_taken": {}} for key in sets}
    names: dict[str, None] = {}
    missing: set[str] = set()
    for index, (key, (mask_class, name, mask)) in enumerate(queue):
        codecs, absent = peers.real_set_codecs(mask.dtype)
        missing.update(absent)
        names.update(dict.fromkeys(codec.name for codec in codecs))
        budgeted = dataclasses.replace(settings, budget=mask_budget(deadline, len(queue) - index))
        rows, refused = measure.real_set_rows(mask_class, name, mask, codecs, budgeted)
        results[key]["rows"] += rows
        results[key]["refused"].update({(name, codec): fault for codec, fault in refused.items()})
        print(f"  {index + 1}/{len(queue)} {name} ({time.perf_counter() - started:.0f} s)",
              file=sys.stderr)
    for key, items in sets.items():
        for dtype in sorted({mask.dtype.name for _, _, mask in items}):
            codecs, _ = peers.real_set_codecs(np.dtype(dtype))
            results[key]["not_taken"].update(not_taken(codecs, items))
        for codec in sorted(missing):
            results[key]["not_taken"][codec] = "its package is not installed"
        # Rows in the order of the set's masks, as the per-mask table lists them.
        order = {name: position for position, (_, name, _) in enumerate(items)}
        results[key]["rows"].sort(key=lambda row: order[row["mask"]])
    return results, list(names)


def key_row_items(settings: measure.Settings) -> list[dict]:
    """The key rows' share and the two-thread decoding of every rundle
    version on both large maps (those present)."""
    found = {"one-byte": mask_sets.real_masks(), "wide": mask_sets.real_masks16()}
    versions = [None] + ([3] if peers.version_available(3) else [])
    items = []
    for key, name in LARGE_MAPS:
        mask = found[key].get(name)
        if mask is None:
            continue
        for version in versions:
            codec = peers.rundle_version(version).name
            described = {"mask": name, "shape": f"{mask.shape[0]} × {mask.shape[1]}",
                         "codec": codec}
            try:
                items.append({**described,
                              **measure.key_rows_and_threads(name, mask, version, settings)})
            except (ValueError, TypeError) as error:  # a version without key rows, say
                items.append({**described, "fault": f"{type(error).__name__}: {error}"})
            print(f"  key rows and threads: {name}, {codec}", file=sys.stderr)
    return items


def main(argv=None) -> int:
    args = arguments(argv)
    started = time.perf_counter()
    deadline = None if args.minutes is None else started + 60 * args.minutes
    args.out.mkdir(parents=True, exist_ok=True)
    settings = measure.Settings(args.rounds, args.min_sample, np.random.default_rng(args.seed),
                                slow_rounds=args.slow_rounds)
    sets = real_sets(args.quick, args.masks)
    print(f"{sum(len(items) for items in sets.values())} masks, up to {args.rounds} rounds "
          f"(slow codecs {args.slow_rounds})", file=sys.stderr)
    results, codec_names = codec_rows(sets, settings, deadline, started)
    key_rows = key_row_items(dataclasses.replace(settings, budget=5.0))

    described = []
    for key, result in results.items():
        title, description = SETS[key]
        left_out = {LARGEST_WIDE} if key == "wide" else set()
        described.append({"title": title, "description": description,
                          "left_out": left_out & {row["mask"] for row in result["rows"]},
                          **result})
    budget = ("no time budget" if args.minutes is None
              else f"a time budget of {args.minutes:g} min for the whole run")
    context = {"stamp": datetime.date.today().isoformat(), "rounds": args.rounds,
               "slow_rounds": args.slow_rounds, "slow": sorted(peers.SLOW),
               "seed": args.seed, "budget": budget, "quick": args.quick,
               "minutes": (time.perf_counter() - started) / 60}
    text = report.real_sets_markdown(described, codec_names, key_rows, context)
    report_path = args.out / "real-sets.md"
    report_path.write_text(text)
    detail = []
    for item in described:
        detail += [f"## {item['title']}", ""] + report.real_set_per_mask(item["rows"]) + [""]
    detail_path = args.out / "real-sets-per-mask.md"
    detail_path.write_text("\n".join(detail))
    picture_path = args.out / "real-sets.png"
    report.real_sets_plot(described, codec_names, picture_path)
    print(text)
    print(f"report: {report_path}\nper mask: {detail_path}\npicture: {picture_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
