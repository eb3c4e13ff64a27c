"""The command line's arguments: the parser of every command and its
options, and the checks of option values."""

from __future__ import annotations

import argparse
from pathlib import Path

import pyrundle
from pyrundle.cli.commands import (command_decode, command_encode, command_info, command_show,
                                   command_stats, command_verify)
from pyrundle.cli.compare_commands import add_compare_commands
from pyrundle.cli.inputs import STANDARD_STREAM
from pyrundle.images import PILLOW_MAX_PIXELS


def pixel_limit(text: str) -> int | None:
    """--max-pixels: a count of pixels, 0 for no limit."""
    try:
        limit = int(text.replace(",", "").replace("_", ""))
    except ValueError:
        limit = -1
    if limit < 0:
        raise argparse.ArgumentTypeError(f"not a count of pixels: {text!r}")
    return limit or None


def png_name(text: str) -> str:
    """show -o: the preview is a PNG image, so its name says so ("-":
    standard output)."""
    if text != STANDARD_STREAM and Path(text).suffix.lower() != ".png":
        raise argparse.ArgumentTypeError(f"the preview is a PNG image; name it *.png, not {text!r}")
    return text


def key_row_interval(text: str) -> int:
    """--key-row-interval: rows between key rows, 0 to 65535."""
    try:
        interval = int(text)
    except ValueError:
        interval = -1
    if not 0 <= interval <= 65535:
        raise argparse.ArgumentTypeError(f"not a count of rows from 0 to 65535: {text!r}")
    return interval


def job_count(text: str) -> int:
    """-j/--jobs: a count of files worked on at a time, at least 1."""
    try:
        jobs = int(text)
    except ValueError:
        jobs = 0
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"not a count of at least 1: {text!r}")
    return jobs


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pyrundle", description="Store 2-D integer label masks as compact rundle streams.",
        epilog="Exit status: 0 all files ok, 1 some file failed, 2 usage error.")
    parser.add_argument("--version", action="version", version=f"pyrundle {pyrundle.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    force = argparse.ArgumentParser(add_help=False)
    force.add_argument("--force", action="store_true",
                       help="replace outputs that exist; only regular files are ever replaced "
                            "(never a folder, symbolic link, FIFO or device)")

    def limit(what: str) -> argparse.ArgumentParser:
        parent = argparse.ArgumentParser(add_help=False)
        parent.add_argument("--max-pixels", type=pixel_limit, default=PILLOW_MAX_PIXELS,
                            metavar="N",
                            help=f"refuse {what} of more pixels, from their headers (default: "
                                 f"{PILLOW_MAX_PIXELS:,}, Pillow's limit; 0: no limit)")
        return parent

    images_limit = limit("images and arrays")
    streams_limit = limit("streams")
    any_limit = limit("images, arrays and streams")
    jobs = argparse.ArgumentParser(add_help=False)
    jobs.add_argument("-j", "--jobs", type=job_count, default=1, metavar="N",
                      help="work on N files at a time (default: 1)")
    recursive_tree = argparse.ArgumentParser(add_help=False)
    recursive_tree.add_argument("-r", "--recursive", action="store_true",
                                help="also read the subfolders of folders (outputs keep the "
                                     "tree)")
    recursive = argparse.ArgumentParser(add_help=False)
    recursive.add_argument("-r", "--recursive", action="store_true",
                           help="also read the subfolders of folders")
    streams_help = "stream files, or folders of *.rndl files; - is standard input"

    info = commands.add_parser("info", help="show the header of each stream",
                               description="Show the header of each stream (folders: their "
                                           "*.rndl files): version, label dtype, shape, "
                                           "field widths and key row interval, reading at "
                                           "most 24 bytes of each.")
    info.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    info.add_argument("--json", action="store_true", help="print JSON instead of a table")
    info.set_defaults(run=command_info)

    stats = commands.add_parser(
        "stats", help="labels, pixel counts and boxes of each stream",
        parents=[streams_limit, recursive],
        description="List the labels of each stream (folders: their *.rndl files) with their "
                    "pixel counts and bounding boxes (x, y, w, h), read from the runs without "
                    "decoding the raster.")
    stats.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    stats.add_argument("--json", action="store_true", help="print JSON instead of a table")
    stats.set_defaults(run=command_stats)

    encode = commands.add_parser(
        "encode", help="label images or .npy arrays to streams",
        parents=[force, images_limit, recursive_tree, jobs],
        description="Encode label images (PNG and BMP: single channel or palette, 8 or 16 bits; "
                    "TIFF: one image of integer labels) and .npy arrays of integer labels to "
                    ".rndl streams. Folders are read for those files. One-byte labels make "
                    "version-1 streams, wider ones version-2 streams (with a checksum); "
                    "--stream-version 3 makes the smallest streams, entropy-coded.")
    encode.add_argument("sources", nargs="+", metavar="SRC",
                        help="label images or .npy arrays, or folders of them; - is standard "
                             "input")
    encode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file (- for "
                             "standard output)")
    encode.add_argument("--stream-version", dest="stream_version", type=int,
                        choices=(1, 2, 3), default=None, metavar="{1,2,3}",
                        help="stream version (default: 1 for one-byte labels, 2 for wider; "
                             "version 1 holds one-byte labels only; 3, any labels, is the "
                             "smallest and slower to write and read)")
    # --version, after encode, is another name for --stream-version, left out of the help.
    encode.add_argument("--version", dest="stream_version", type=int, choices=(1, 2, 3),
                        default=None, help=argparse.SUPPRESS)
    encode.add_argument("--key-row-interval", type=key_row_interval, default=None, metavar="K",
                        help="versions 2 and 3: rows between key rows, 0 for none (default: chosen "
                             "from the mask's height)")
    encode.set_defaults(run=command_encode)

    decode = commands.add_parser(
        "decode", help="streams back to PNG, TIFF or .npy",
        parents=[force, streams_limit, recursive_tree, jobs],
        description="Decode .rndl streams to grey PNG images (8 or 16 bits, for uint8 and uint16 "
                    "labels), TIFF images or .npy arrays, pixel values and dtype unchanged. "
                    "An output's format is the one --format names, else the one its name's "
                    "suffix names (.png, .tif, .tiff, .npy); a name that names none needs "
                    "--format. --format auto writes each mask as a PNG where one holds its "
                    "labels (uint8, uint16, bool) and as a TIFF otherwise, so a folder of "
                    "mixed label types decodes in one run.")
    decode.add_argument("sources", nargs="+", metavar="SRC", help=streams_help)
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder, or a file name when SRC is one file (- for "
                             "standard output)")
    decode.add_argument("--format", choices=("png", "tif", "npy", "auto"), default=None,
                        help="format of the outputs (default: the output name's suffix; png "
                             "into a folder or to standard output); auto: png where it holds "
                             "the labels, tif otherwise")
    decode.set_defaults(run=command_decode)

    verify = commands.add_parser("verify", help="decode each stream and report OK or the error",
                                 parents=[streams_limit, recursive, jobs],
                                 description="Decode each stream fully without writing "
                                             "anything (checking a version-2 or 3 stream's "
                                             "checksum too); report OK or the error. With "
                                             "--against, also compare each decoded mask with "
                                             "its source: the label image or .npy array of "
                                             "the same name (stem) in that folder, under the "
                                             "same subfolders with -r.")
    verify.add_argument("files", nargs="+", metavar="FILE", help=streams_help)
    verify.add_argument("--against", metavar="DIR", type=Path, default=None,
                        help="folder of the sources (label images, .npy arrays) to compare "
                             "each decoded mask with, pixel for pixel")
    verify.set_defaults(run=command_verify)

    show = commands.add_parser("show", help="write a colour preview of a mask",
                               parents=[force, any_limit],
                               description="Write a colour PNG of a stream or label image: "
                                           "one fixed colour per label, label 0 black (a "
                                           "palette image for one-byte labels, RGB for "
                                           "wider ones).")
    show.add_argument("file", metavar="FILE",
                      help="a stream or a label image; - is standard input")
    show.add_argument("-o", "--output", required=True, metavar="PREVIEW.png", type=png_name,
                      help="the preview's name, ending in .png (- for standard output)")
    show.set_defaults(run=command_show)
    add_compare_commands(commands, {"force": force, "streams_limit": streams_limit, "jobs": jobs,
                                    "recursive_tree": recursive_tree})
    return parser
