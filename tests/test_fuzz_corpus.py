"""Replays every saved fuzz input, the seed corpora and the named regression
cases, through the same fuzz targets without libFuzzer, so that a fixed
failure stays fixed. A target returns normally or raises CheckFailure (an
AssertionError); anything else escaping is a failure too."""

from __future__ import annotations

from pathlib import Path

import pytest

import _rundle_testing as core

FUZZ_DIR = Path(__file__).resolve().parents[1] / "fuzz"
TARGETS = {"decode": core.fuzz_decode, "roundtrip": core.fuzz_roundtrip,
           "header": core.fuzz_header, "decode_v2": core.fuzz_decode_v2,
           "roundtrip_v2": core.fuzz_roundtrip_v2, "decode_v3": core.fuzz_decode_v3,
           "roundtrip_v3": core.fuzz_roundtrip_v3}


@pytest.mark.parametrize("folder", ["corpus", "regressions"])
@pytest.mark.parametrize("target", list(TARGETS))
def test_saved_inputs_pass_their_target(target, folder):
    paths = sorted(p for p in (FUZZ_DIR / folder / target).glob("*") if p.suffix != ".md")
    if folder == "corpus":
        assert paths, f"the {target} corpus is empty"
    for path in paths:
        try:
            TARGETS[target](path.read_bytes())
        except Exception as error:
            pytest.fail(f"{path.relative_to(FUZZ_DIR)}: {type(error).__name__}: {error}")

