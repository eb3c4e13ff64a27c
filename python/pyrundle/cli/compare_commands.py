"""The commands compare and remap: instance matching of predicted label
maps against true ones, and streams relabelled through a mapping file."""

from __future__ import annotations

import argparse
import csv
import io
import json
import sys
from pathlib import Path
from typing import Any

import pyrundle
from pyrundle.cli.batch_runner import Tally, run_batch
from pyrundle.cli.commands import STREAM_SUFFIX, UsageError, planned_outputs, print_table
from pyrundle.cli.inputs import STANDARD_STREAM, STDIN, read_stream
from pyrundle.cli.walking import expand, target_of
from pyrundle.cli.writing import write_atomically, write_to_standard_output
from pyrundle.files import shown


def thresholds(text: str) -> list[float]:
    """--thresholds: IoU thresholds in (0, 1], separated by commas."""
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    if not values or not all(0.0 < value <= 1.0 for value in values):
        raise argparse.ArgumentTypeError(f"not IoU thresholds in (0, 1] separated by commas: "
                                         f"{text!r}")
    return values


def background_label(text: str) -> int | None:
    """--background: a label, or "none"."""
    if text.lower() == "none":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a label or 'none': {text!r}") from None


def paired_files(true: str, predicted: str, tally: Tally) -> list[tuple[Path, Path]]:
    """One pair of files, or the streams of two folders matched by their
    names relative to the folders; a stream without its counterpart fails."""
    if STANDARD_STREAM in (true, predicted) or not (Path(true).is_dir() and Path(predicted).is_dir()):
        if Path(true).is_dir() or Path(predicted).is_dir():
            raise UsageError("TRUE and PREDICTED are two stream files or two folders")
        return [(STDIN if true == STANDARD_STREAM else Path(true),
                 STDIN if predicted == STANDARD_STREAM else Path(predicted))]
    names: list[dict[Path, Path]] = [{}, {}]
    for side, folder in enumerate((true, predicted)):
        expand([folder], (STREAM_SUFFIX,), tally, True, names[side])
    by_name = [{name: file for file, name in side.items()} for side in names]
    for name in sorted(set(by_name[1]) - set(by_name[0])):
        tally.fail(by_name[1][name], ValueError("no true stream of this name"))
    pairs = []
    for name in sorted(by_name[0]):
        if name in by_name[1]:
            pairs.append((by_name[0][name], by_name[1][name]))
        else:
            tally.fail(by_name[0][name], ValueError("no predicted stream of this name"))
    return pairs


def command_compare(args: argparse.Namespace) -> int:
    tally = Tally()
    pairs = paired_files(args.true, args.predicted, tally)
    predicted_of = dict(pairs)
    results: dict[Path, list[pyrundle.MatchScores]] = {}

    def compare(file: Path) -> None:
        true, predicted = read_stream(file), read_stream(predicted_of[file])
        results[file] = pyrundle.match(true, predicted, thresholds=args.thresholds,
                                       background=args.background,
                                       max_pixels=args.max_pixels).scores

    run_batch([true for true, _ in pairs], compare, tally, args.jobs)
    found = [(file, results[file]) for file, _ in pairs if file in results]
    if args.json:
        print(json.dumps([{"true": shown(file), "predicted": shown(predicted_of[file]),
                           "scores": [score._asdict() for score in scores]}
                          for file, scores in found], indent=2))
    elif found:
        table: list[list[object]] = [["file", "IoU", "tp", "fp", "fn", "precision", "recall",
                                      "F1", "mean IoU"]]
        table += [[shown(file), f"{s.threshold:g}", s.tp, s.fp, s.fn, f"{s.precision:.3f}",
                   f"{s.recall:.3f}", f"{s.f1:.3f}", f"{s.mean_matched_iou:.3f}"]
                  for file, scores in found for s in scores]
        print_table(table)
    return tally.status


def read_mapping(name: str) -> dict[int, int]:
    """--map: a JSON object {"old": new, ...} (or a list of [old, new]
    pairs), or a CSV file of two columns old,new (a header row of
    non-numbers is skipped)."""
    try:
        text = Path(name).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"--map {name}: {getattr(error, 'strerror', None) or error}") from None
    try:
        if Path(name).suffix.lower() == ".json":
            loaded: Any = json.loads(text)
            items = loaded.items() if isinstance(loaded, dict) else loaded
            return {int(old): int(new) for old, new in items}
        rows = [row for row in csv.reader(io.StringIO(text)) if row]
        if rows and not rows[0][0].strip().lstrip("-").isdigit():
            rows = rows[1:]
        return {int(old): int(new) for old, new in rows}
    except (ValueError, TypeError) as error:
        raise UsageError(f"--map {name}: not a mapping of integer labels ({error})") from None


def command_remap(args: argparse.Namespace) -> int:
    mapping = read_mapping(args.map)
    tally = Tally()
    files, to_stdout, plan = planned_outputs(args, (STREAM_SUFFIX,), tally, STREAM_SUFFIX)

    def remap(file: Path) -> None:
        target = None if to_stdout else target_of(plan, file)
        stream = read_stream(file)
        pyrundle.check_pixels(pyrundle.info_buffer(stream)["shape"], args.max_pixels)
        result = pyrundle.remap(stream, mapping, dtype=args.dtype, version=args.stream_version,
                                missing="error" if args.strict else "keep")
        if target is None:
            write_to_standard_output(result)
        else:
            write_atomically(target, args.force, lambda handle: handle.write(result))
        tally.add_sizes(len(stream), len(result))

    run_batch(files, remap, tally, args.jobs)
    print(f"remap: {tally.summary()}", file=sys.stderr if to_stdout else sys.stdout)
    return tally.status


def add_compare_commands(commands: Any, parents: dict[str, argparse.ArgumentParser]) -> None:
    """The parsers of compare and remap, with the shared options of the
    other commands (`parents` by name: force, streams_limit, jobs,
    recursive_tree)."""
    compare = commands.add_parser(
        "compare", help="match predicted label maps against true ones",
        parents=[parents["streams_limit"], parents["jobs"]],
        description="Match the objects of a predicted label map against those of the true "
                    "one, from their streams' runs: per IoU threshold, the one-to-one "
                    "matching of the most pairs, with true and false positives, false "
                    "negatives, precision, recall, F1 and the mean IoU of the matched pairs. "
                    "Two folders are matched by the names of their *.rndl files.")
    compare.add_argument("true", metavar="TRUE", help="the true stream, or a folder of them; "
                                                      "- is standard input")
    compare.add_argument("predicted", metavar="PREDICTED",
                         help="the predicted stream, or a folder of them")
    compare.add_argument("--thresholds", type=thresholds, default=[0.5, 0.75, 0.9],
                         metavar="T,...", help="IoU thresholds (default: 0.5,0.75,0.9)")
    compare.add_argument("--background", type=background_label, default=0, metavar="LABEL",
                         help="the label that is no object (default: 0; none: every label is)")
    compare.add_argument("--json", action="store_true", help="print JSON instead of a table")
    compare.set_defaults(run=command_compare)

    remap = commands.add_parser(
        "remap", help="relabel streams through a mapping",
        parents=[parents["force"], parents["streams_limit"], parents["recursive_tree"],
                 parents["jobs"]],
        description="Write each stream with its labels replaced through a mapping, without "
                    "decoding it where the mapping keeps labels distinct; byte for byte the "
                    "stream of the relabelled mask.")
    remap.add_argument("sources", nargs="+", metavar="IN",
                       help="stream files, or folders of *.rndl files; - is standard input")
    remap.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="output folder, or a file name when IN is one file (- for "
                            "standard output)")
    remap.add_argument("--map", required=True, metavar="FILE",
                       help="the mapping: a JSON object {old: new} or a CSV file of two "
                            "columns old,new")
    remap.add_argument("--strict", action="store_true",
                       help="fail a stream holding a label the mapping lacks (default: keep it)")
    remap.add_argument("--dtype", default=None,
                       choices=("uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32",
                                "int64", "bool"),
                       help="label dtype of the outputs (default: the stream's)")
    remap.add_argument("--stream-version", dest="stream_version", type=int, choices=(1, 2, 3),
                       default=None, metavar="{1,2,3}",
                       help="stream version of the outputs (default: the stream's)")
    remap.set_defaults(run=command_remap)
