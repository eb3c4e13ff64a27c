"""The pyrundle command line: info, stats, encode, decode, verify, show,
compare and remap.

Exit status: 0 when every file succeeded, 1 when any file failed (the others
are still processed), 2 for a usage error. Every failure of a file, whatever
its cause, is one line naming the file and the reason. Only regular files
are read. Outputs are written under a temporary name, flushed to disk and
renamed when complete; an existing output is replaced only with --force, and
only when it is a regular file. Masks of more pixels than --max-pixels are
refused before they are read or decoded. "-" as an input is standard input,
and as the output of decode or encode standard output. When the reader of
standard output goes away (`| head`), the command stops quietly with status
141, as a program that SIGPIPE ends; any other failed write of standard
output (a full disk, a file size limit) is one error line and status 1,
whether Python buffers standard output or not.

Its modules, each importing only those after it: ``parsing`` (the parser
and the option checks), ``compare_commands`` (compare and remap, with the
table and output rules of ``commands``), ``commands`` (one function per
command), ``walking`` (the files a command works on and where their outputs go),
``batch_runner`` (files worked on side by side, the progress bar, failure
lines and the summary), ``writing`` (outputs written whole) and ``inputs``
(standard input and stream files read).
"""

from __future__ import annotations

import argparse
import io
import os
import sys
from typing import Sequence

from pyrundle.cli.batch_runner import EXIT_FAILED
from pyrundle.cli.commands import UsageError
from pyrundle.cli.parsing import build_parser
from pyrundle.cli.writing import buffered_standard_output
from pyrundle.files import abandon_temporaries

EXIT_USAGE = 2
#: The status of a command whose reader of standard output went away: that
#: of a program ended by SIGPIPE (13), as a shell reports it.
EXIT_BROKEN_PIPE = 128 + 13


def printable_output() -> None:
    """Standard output and error write what their encoding cannot hold (a
    non-ASCII file name under PYTHONIOENCODING=ascii) as backslash escapes
    instead of failing."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def silence_standard_output() -> None:
    """Standard output goes to the null device from here on: whatever is
    still buffered goes nowhere, rather than into a second error when the
    interpreter flushes it at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, io.UnsupportedOperation):
        pass


def command_parser(parser: argparse.ArgumentParser, command: str) -> argparse.ArgumentParser:
    """The parser of one command."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            found: argparse.ArgumentParser = action.choices[command]
            return found
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args, unknown = parser.parse_known_args(argv)
    if unknown:  # in the words and usage of the command they follow
        command_parser(parser, args.command).error(
            f"unrecognized arguments: {' '.join(unknown)}")
    if getattr(args, "stream_version", None) == 1 and args.key_row_interval:
        parser.error("--key-row-interval needs --stream-version 2 or 3: version-1 streams have "
                     "no key rows")
    printable_output()
    with buffered_standard_output():
        return run(args)


def run(args: argparse.Namespace) -> int:
    try:
        status: int = args.run(args)
        sys.stdout.flush()  # a failure to write the last lines is this run's failure
        return status
    except KeyboardInterrupt:
        # Files still being written by threads no longer waited for (after a
        # second Ctrl-C) are removed, and those threads write no more.
        abandon_temporaries()
        print("interrupted", file=sys.stderr)
        return 130
    except UsageError as error:
        print(f"pyrundle {args.command}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        silence_standard_output()
        return EXIT_BROKEN_PIPE
    except OSError as error:
        # A file's own failures are its error line, so what reaches here is
        # a write of standard output that failed: a table, a verdict, a
        # summary (a full disk, a file size limit).
        silence_standard_output()
        print(f"pyrundle {args.command}: error: cannot write to standard output: "
              f"{error.strerror or error}", file=sys.stderr)
        return EXIT_FAILED
