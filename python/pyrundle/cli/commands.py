"""The commands info, stats, encode, decode, verify and show: each takes
its parsed arguments and returns the exit status."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence, cast

import numpy as np

import pyrundle
from pyrundle.cli.batch_runner import Tally, run_batch, run_each
from pyrundle.cli.inputs import (STANDARD_STREAM, STDIN, read_mask, read_stream, size_of,
                                 stdin_bytes)
from pyrundle.cli.walking import expand, plan_outputs, target_of
from pyrundle.cli.writing import to_standard_output, write_atomically, write_to_standard_output
from pyrundle.files import shown
from pyrundle.images import (MASK_SUFFIXES, TIFF_SUFFIXES, LabelImageError, load_mask,
                             load_mask_bytes, pillow_limit_lifted, save_mask, save_preview)

if TYPE_CHECKING:
    import numpy.typing as npt

STREAM_SUFFIX = ".rndl"
#: decode's formats by the suffix of an output name.
FORMATS = {".png": "png", ".npy": "npy", **{suffix: "tif" for suffix in TIFF_SUFFIXES}}


class UsageError(Exception):
    """Arguments that do not go together, found after parsing."""


def command_info(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally)
    headers: list[tuple[Path, pyrundle.HeaderInfo, int]] = []

    def inspect(file: Path) -> None:
        header = pyrundle.info_buffer(stdin_bytes()) if file is STDIN else pyrundle.info(file)
        headers.append((file, header, size_of(file)))

    run_batch(files, inspect, tally)
    if args.json:
        print(compact_json([{"file": shown(file), **fields_of(header),
                             "shape": list(header["shape"]), "bytes": size}
                            for file, header, size in headers]))
    elif headers:
        table: list[list[object]] = [["file", "height", "width", "symbols", "symbol bits",
                                      "count bits", "run-count bits", "version", "dtype",
                                      "key rows", "bytes"]]
        table += [[shown(file), *header["shape"], header["unique_symbols_count"],
                   *[fields_of(header).get(key, "-") for key in FIELD_WIDTHS],
                   header["version"], header["dtype"], header["key_row_interval"] or "-", size]
                  for file, header, size in headers]
        print_table(table)
    return tally.status


#: The header's field widths, which versions 1 and 2 have and version 3
#: leaves reserved (its records are entropy-coded).
FIELD_WIDTHS = ("symbol_bit_width", "count_bit_width", "line_count_bit_width")


def fields_of(header: pyrundle.HeaderInfo) -> dict[str, object]:
    """The header's fields that the stream's version has."""
    return {key: value for key, value in header.items()
            if header["version"] < 3 or key not in FIELD_WIDTHS}


def compact_json(value: object, level: int = 0) -> str:
    """JSON indented by two spaces, with each object or array that holds
    only numbers, strings and arrays of them on one line (a file's header,
    a label's area and box)."""
    if flat(value):
        return json.dumps(value)
    inner = "  " * (level + 1)
    if isinstance(value, dict):
        items = [f"{inner}{json.dumps(key)}: {compact_json(item, level + 1)}"
                 for key, item in value.items()]
        brackets = "{}"
    else:
        items = [inner + compact_json(item, level + 1) for item in cast("list[object]", value)]
        brackets = "[]"
    return brackets[0] + "\n" + ",\n".join(items) + "\n" + "  " * level + brackets[1]


def flat(value: object) -> bool:
    """Whether `value` is written on one line: a number or string, an
    array of those, or an object of those and such arrays."""
    def scalar(item: object) -> bool:
        return not isinstance(item, (dict, list))

    if isinstance(value, dict):
        return all(scalar(item) or isinstance(item, list) and all(map(scalar, item))
                   for item in value.values())
    if isinstance(value, list):
        return all(map(scalar, value))
    return True


def command_stats(args: argparse.Namespace) -> int:
    tally = Tally()
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive)
    found: list[tuple[Path, pyrundle.HeaderInfo, list[pyrundle.LabelSummary]]] = []

    def tally_labels(file: Path) -> None:
        stream = read_stream(file)
        header = pyrundle.info_buffer(stream)
        # The runs are read with one row of working memory, as wide as the
        # header says, and a table of up to one label per pixel: a stream
        # of a few bytes can ask for gigabytes.
        found.append((file, header, pyrundle.summaries(stream, max_pixels=args.max_pixels)))

    run_batch(files, tally_labels, tally)
    if args.json:
        print(compact_json([{"file": shown(file), "shape": list(header["shape"]),
                             "labels": [{"label": s.label, "area": s.area, "box": list(s.box)}
                                        for s in summaries]}
                            for file, header, summaries in found]))
    elif found:
        table: list[list[object]] = [["file", "label", "area", "x", "y", "w", "h"]]
        table += [[shown(file), s.label, s.area, *s.box]
                  for file, _, summaries in found for s in summaries]
        print_table(table)
    return tally.status


def print_table(table: Sequence[Sequence[object]]) -> None:
    """Rows of cells in columns: the first left-aligned, the others right."""
    widths = [max(len(str(row[i])) for row in table) for i in range(len(table[0]))]
    for row in table:
        cells = [str(row[0]).ljust(widths[0])]
        cells += [str(value).rjust(width) for value, width in zip(row[1:], widths[1:])]
        print("  ".join(cells))


def one_input(sources: Sequence[str], files: Sequence[Path]) -> None:
    """-o -: standard output takes the result of one file."""
    if len(files) != 1 or any(source != STANDARD_STREAM and Path(source).is_dir()
                              for source in sources):
        raise UsageError("-o - writes to standard output, which takes one input file")


def planned_outputs(args: argparse.Namespace, suffixes: Sequence[str], tally: Tally,
                    output_suffix: str) -> tuple[list[Path], bool, dict[Path, Path | None]]:
    """The input files a command found under args.sources, whether its output
    goes to standard output (then from exactly one input), and where each
    input's output goes otherwise (see plan_outputs)."""
    relative: dict[Path, Path] = {}
    files = expand(args.sources, suffixes, tally, args.recursive, relative)
    to_stdout = args.output == STANDARD_STREAM
    if to_stdout:
        one_input(args.sources, files)
        return files, True, {}
    return files, False, plan_outputs(args.sources, files, args.output, output_suffix, relative)


def command_encode(args: argparse.Namespace) -> int:
    tally = Tally()
    files, to_stdout, plan = planned_outputs(args, MASK_SUFFIXES, tally, STREAM_SUFFIX)
    for target in plan.values():
        if target is not None and target.suffix.lower() in MASK_SUFFIXES:
            raise UsageError(f"encode writes rundle streams, not {target.suffix} files: name "
                             f"the output {shown(target.with_suffix(STREAM_SUFFIX))}")

    def encode(file: Path) -> None:
        target = None if to_stdout else target_of(plan, file)
        mask = (load_mask_bytes(stdin_bytes(), args.max_pixels) if file is STDIN
                else load_mask(file, args.max_pixels))
        # int8 and bool labels take version 2 unless asked otherwise:
        # version-1 streams decode as uint8, and decode is to give the dtype
        # back.
        version = args.stream_version
        if version is None and (mask.dtype == np.int8 or mask.dtype == np.bool_):
            version = 2
        if version is None and mask.dtype.itemsize == 1 and args.key_row_interval:
            raise ValueError(f"--key-row-interval needs --stream-version 2 or 3 for "
                             f"{mask.dtype} labels, which make version-1 streams by default "
                             "(those have no key rows)")
        stream = pyrundle.encode(mask, version=version, key_row_interval=args.key_row_interval)
        if target is None:
            write_to_standard_output(stream)
        else:
            write_atomically(target, args.force, lambda handle: handle.write(stream))
        tally.add_sizes(mask.nbytes, len(stream))

    with pillow_limit_lifted():  # --max-pixels takes the place of Pillow's limit
        run_batch(files, encode, tally, args.jobs)
    print(f"encode: {tally.summary()}", file=sys.stderr if to_stdout else sys.stdout)
    return tally.status


def fitting_format(mask: npt.NDArray[Any]) -> str:
    """--format auto: PNG for the labels a grey PNG holds (uint8, uint16,
    bool), TIFF for the others."""
    return "png" if mask.dtype in (np.uint8, np.uint16, np.bool_) else "tif"


def output_format(target: Path, given: str | None) -> str:
    """decode's one rule for the format of an output file: the one that
    --format names, else the one that the name's suffix names; a name
    whose suffix names another format than --format, or none without
    --format, is refused. --format auto takes the name's format, and marks
    a name without one ("auto") for the mask's fitting format."""
    named = FORMATS.get(target.suffix.lower())
    if given == "auto":
        return named or "auto"
    if given is not None and named is not None and named != given:
        raise LabelImageError(f"the name {shown(target)} says {named}, --format says {given}")
    if given is None and named is None:
        raise LabelImageError(f"{shown(target)} names no format: end it in "
                              f"{', '.join(FORMATS)}, or give --format")
    return given or str(named)


def command_decode(args: argparse.Namespace) -> int:
    tally = Tally()
    auto = args.format == "auto"
    files, to_stdout, plan = planned_outputs(
        args, (STREAM_SUFFIX,), tally, "" if auto else "." + (args.format or "png"))

    def decode(file: Path) -> None:
        target = None if to_stdout else target_of(plan, file)
        suffix = "." + (args.format or "png" if target is None
                        else output_format(target, args.format))
        mask = read_mask(file, args.max_pixels)
        if suffix == ".auto":
            suffix = "." + fitting_format(mask)
            target = None if target is None else target.with_name(target.name + suffix)
        if target is None:
            # Whole before any byte goes out, so a failure writes nothing.
            to_standard_output(lambda handle: save_mask(mask, handle, suffix))
        else:
            write_atomically(target, args.force, lambda handle: save_mask(mask, handle, suffix))
        tally.add_sizes(mask.nbytes, size_of(file))

    run_batch(files, decode, tally, args.jobs)
    print(f"decode: {tally.summary()}", file=sys.stderr if to_stdout else sys.stdout)
    return tally.status


def labels(mask: npt.NDArray[Any]) -> str:
    return f"{mask.shape[0]}x{mask.shape[1]}, {len(np.unique(mask))} labels"


def source_of(file: Path, folder: Path, relative: dict[Path, Path]) -> Path:
    """verify --against: the source of a stream file, the label image or
    array of the same stem in `folder` (under the stream's subfolders)."""
    place = folder / relative.get(file, Path(file.name)).parent
    stem = "stdin" if file is STDIN else file.stem
    found = [place / (stem + suffix) for suffix in MASK_SUFFIXES
             if (place / (stem + suffix)).is_file()]
    if len(found) != 1:
        raise ValueError(f"{'no' if not found else 'more than one'} source named "
                         f"{shown(place / stem)}.* ({', '.join(MASK_SUFFIXES)})")
    return found[0]


def difference(mask: npt.NDArray[Any], source: npt.NDArray[Any]) -> str | None:
    """How a decoded mask differs from its source (an int8 source's
    version-1 stream decodes to its bytes as uint8), or None."""
    if mask.shape != source.shape:
        return f"its shape is {mask.shape}, the source's {source.shape}"
    if mask.dtype.itemsize != source.dtype.itemsize or (
            mask.dtype != source.dtype and mask.dtype != np.uint8):
        return f"its dtype is {mask.dtype}, the source's {source.dtype}"
    differing = int(np.count_nonzero(mask != source.view(mask.dtype)))
    return f"{differing:,} pixels differ from the source" if differing else None


def command_verify(args: argparse.Namespace) -> int:
    tally = Tally(verdicts=True)
    relative: dict[Path, Path] = {}
    files = expand(args.files, (STREAM_SUFFIX,), tally, args.recursive, relative)
    if args.against is not None and not args.against.is_dir():
        raise UsageError(f"--against takes a folder, not {shown(args.against)}")

    def verify(file: Path) -> str:
        mask = read_mask(file, args.max_pixels)
        tally.add_sizes(mask.nbytes, size_of(file))
        if args.against is None:
            return f"OK    {shown(file)}  {labels(mask)}"
        source = source_of(file, args.against, relative)
        fault = difference(mask, load_mask(source, args.max_pixels))
        if fault is not None:
            raise ValueError(f"{fault} ({shown(source)})")
        return f"OK    {shown(file)}  {labels(mask)}, same as {shown(source)}"

    with pillow_limit_lifted():  # --max-pixels takes the place of Pillow's limit
        run_batch(files, verify, tally, args.jobs)
    print(f"verify: {tally.summary()}")
    return tally.status


def command_show(args: argparse.Namespace) -> int:
    tally = Tally()
    to_stdout = args.output == STANDARD_STREAM

    def show(source: Path) -> str:
        if source is STDIN:
            data = stdin_bytes()
            mask = (pyrundle.decode(data, max_pixels=args.max_pixels)
                    if data.startswith(b"rndl") else load_mask_bytes(data, args.max_pixels))
        else:
            mask = (read_mask(source, args.max_pixels) if source.suffix.lower() == STREAM_SUFFIX
                    else load_mask(source, args.max_pixels))
        if to_stdout:
            to_standard_output(lambda handle: save_preview(mask, handle))
        else:
            write_atomically(Path(args.output), args.force,
                             lambda handle: save_preview(mask, handle))
        return f"show: {shown(args.output)} ({labels(mask)})"

    with pillow_limit_lifted():  # --max-pixels takes the place of Pillow's limit
        for file, line, error in run_each([STDIN if args.file == STANDARD_STREAM
                                           else Path(args.file)], show):
            if error is None:
                tally.ok += 1
                print(line, file=sys.stderr if to_stdout else sys.stdout)
            else:
                tally.fail(file, error)
    return tally.status
