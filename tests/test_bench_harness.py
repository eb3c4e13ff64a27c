"""The benchmarks' own machinery: the wide label images they read, the time
budget and per-task limits of the interleaved rounds, paired ratios and
spreads, the refusal of a codec that does not decode back before it is
timed, the peers of the real sets on small synthetic masks (each skipped
when its package is not installed), the real sets' report, and the 8-bit
figures that the wide-label report sets its aims by."""

from __future__ import annotations

import dataclasses
from pathlib import Path
from timeit import Timer

import numpy as np
import pytest

import mask_sets
import measure
import peers
import real_masks
import real_sets
import report
import rounds


def described_wide_masks() -> list[tuple[str, tuple[int, int], int, int]]:
    """(file stem, shape, distinct values, largest value) of every image in
    the table of the wide masks' SOURCES.md."""
    sources = real_masks.REAL_MASKS16_DIR / "SOURCES.md"
    described = []
    for line in sources.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) > 5 and cells[0].endswith((".png", ".npy")):
            height, width = (int(size) for size in cells[1].split("x"))
            described.append((Path(cells[0]).stem, (height, width), int(cells[3]),
                              int(cells[5])))
    return described


def test_wide_label_images_read_as_their_sources_describe(real_masks16):
    described = described_wide_masks()
    assert {stem for stem, *_ in described} == set(real_masks16)
    for stem, shape, distinct, largest in described:
        mask = real_masks16[stem]
        assert mask.dtype == (np.uint32 if largest > 65535 else np.uint16), stem
        assert mask.shape == shape, stem
        assert len(np.unique(mask)) == distinct, stem
        assert int(mask.max()) == largest, stem


@pytest.mark.parametrize("asked, budget, kept", [
    (7, None, 7),                   # no budget: every round
    (7, 1e9, 7),                    # a budget they fit into
    (7, 0.0, rounds.MIN_ROUNDS),    # a budget exceeded at once: the fewest rounds
    (2, 0.0, 2),                    # never more rounds than asked for
])
def test_rounds_stop_at_the_time_budget(asked, budget, kept):
    timers = {"one": Timer(lambda: None), "other": Timer(lambda: [0] * 10)}
    seconds = rounds.interleaved_rounds(timers, asked, np.random.default_rng(0), 1e-5, budget)
    for values in seconds.values():
        assert len(values) == kept and (values > 0).all()


def test_wide_report_finds_every_speed_ratio_of_the_8_bit_report():
    figures = report.eight_bit_figures(real_masks.PROJECT_ROOT / "docs" / "benchmark" /
                                       "benchmark.md")
    assert set(figures) == set(report.SPEED_AIMS)
    assert all(figure > 0 for figure in figures.values())


# The interleaved rounds' per-task limits and the paired ratios.

def no_op_timers(*names) -> dict:
    return {name: Timer(lambda: None) for name in names}


@pytest.mark.parametrize("asked, budget, limit, kept_fast, kept_slow", [
    (7, None, 2, 7, 2),                      # no budget: every round, the slow one its limit
    (7, None, 9, 7, 7),                      # a limit above the rounds asked for
    (7, 1e9, 2, 7, 2),                       # a budget they fit into
    (7, 0.0, 2, rounds.MIN_ROUNDS, 1),       # a budget exceeded at once: the fewest of each
    (2, 0.0, 5, 2, 1),                       # never more rounds than asked for
])
def test_a_limited_task_runs_the_first_rounds_only(asked, budget, limit, kept_fast, kept_slow):
    calls = {"fast": 0, "slow": 0}

    def counting(name):
        def call():
            calls[name] += 1
        return Timer(call)

    timers = {"fast": counting("fast"), "slow": counting("slow")}
    # A known call time above the sample length: one call per sample, no warming calls.
    seconds = rounds.interleaved_rounds(timers, asked, np.random.default_rng(0), 1e-9, budget,
                                        limits={"slow": limit},
                                        known={"fast": 1.0, "slow": 1.0})
    assert len(seconds["fast"]) == kept_fast and len(seconds["slow"]) == kept_slow
    assert calls == {"fast": kept_fast, "slow": kept_slow}
    assert (seconds["fast"] > 0).all() and (seconds["slow"] > 0).all()


@pytest.mark.parametrize("first, limits, asked, budget, planned", [
    ({"a": 1.0, "b": 1.0}, {}, 10, None, 10),       # no budget
    ({"a": 1.0, "b": 1.0}, {}, 10, 10.0, 5),        # 5 rounds of 2 s
    ({"a": 1.0, "b": 1.0}, {}, 10, 9.9, 4),
    ({"a": 1.0, "b": 1.0}, {}, 10, 0.0, 1),         # the floor of each task is rounds_of's
    ({"a": 1.0, "b": 4.0}, {"b": 1}, 10, 10.0, 6),  # b once (4 s), a six times
    ({"a": 1.0, "b": 4.0}, {"b": 2}, 10, 10.0, 1),  # a's floor of three rounds and b twice: 11 s
    ({"a": 1.0, "b": 4.0}, {"b": 2}, 10, 11.0, 3),
    ({"a": 0.1}, {}, 10, 100.0, 10),                # never more than asked for
])
def test_planned_rounds_fit_the_budget(first, limits, asked, budget, planned):
    assert rounds.planned_rounds(first, limits, asked, budget) == planned


@pytest.mark.parametrize("limits, name, planned, asked, expected", [
    ({}, "a", 1, 10, rounds.MIN_ROUNDS),     # an unlimited task keeps the floor
    ({}, "a", 6, 10, 6),
    ({}, "a", 1, 2, 2),                      # but not above the rounds asked for
    ({"a": 4}, "a", 1, 10, 1),               # a limited task's floor is one round
    ({"a": 4}, "a", 6, 10, 4),               # and its limit holds
    ({"a": 0}, "a", 6, 10, 1),               # every task runs at least once
])
def test_rounds_of_a_task(limits, name, planned, asked, expected):
    assert rounds.rounds_of(limits, name, planned, asked) == expected


def test_paired_ratios_pair_the_rounds_both_ran():
    seconds = {"long": np.array([2.0, 4.0, 6.0, 100.0, 100.0]), "short": np.array([1.0, 1.0, 2.0])}
    # Per round 2, 4, 3: the median 3; the last two rounds of "long" have no partner.
    assert rounds.paired_ratio(seconds, "long", "short") == 3.0
    assert rounds.paired_ratio(seconds, "short", "long") == pytest.approx(1 / 3)


@pytest.mark.parametrize("values, expected", [
    ([5.0], (5.0, 5.0, 5.0)),
    ([4.0, 1.0, 3.0, 2.0, 5.0], (3.0, 2.0, 4.0)),
    ([1.0, 2.0, 3.0, 4.0], (2.5, 1.75, 3.25)),   # linear interpolation between ranks
    (np.array([10.0, 0.0]), (5.0, 2.5, 7.5)),
])
def test_spread_is_the_median_and_quartiles(values, expected):
    assert rounds.spread(values) == pytest.approx(expected)


def test_spread_of_nothing_is_not_a_number():
    assert all(np.isnan(value) for value in rounds.spread([]))


# Verifying the codecs before timing them.

def two_label_mask(dtype=np.uint8, shape=(24, 40)) -> np.ndarray:
    mask = np.zeros(shape, dtype=dtype)
    mask[5:17, 9:30] = 3
    return mask


class CountingCodec:
    """A codec over the mask's raw bytes whose decoder may be made wrong in
    one way; counts its calls."""

    def __init__(self, name: str, fault: str | None = None):
        self.name, self.fault, self.calls = name, fault, 0

    def codec(self) -> peers.Codec:
        return peers.Codec(self.name, self.encode, self.decode)

    def encode(self, mask):
        self.calls += 1
        if self.fault == "raises":
            raise ValueError("this codec takes no masks")
        self.dtype = mask.dtype
        return mask.tobytes()

    def decode(self, blob, shape):
        self.calls += 1
        back = np.frombuffer(blob, self.dtype).reshape(shape).copy()
        if self.fault == "pixel":
            back[-1, -1] += 1
        elif self.fault == "dtype":
            back = back.astype(np.int64)
        elif self.fault == "shape":
            back = back.reshape(shape[1], shape[0])
        elif self.fault == "list":
            back = back.tolist()
        return back


@pytest.mark.parametrize("fault, reason", [
    ("pixel", "decodes 1 pixels wrongly"),
    ("dtype", "decodes to int64, not uint8"),
    ("shape", "decodes to shape (40, 24), not (24, 40)"),
    ("list", "decodes to list, not an array"),
    ("raises", "fails: ValueError: this codec takes no masks"),
])
def test_a_codec_that_decodes_wrongly_is_refused_before_timing(fault, reason):
    good, bad = CountingCodec("good"), CountingCodec("bad", fault)
    checked = measure.verified_timers(two_label_mask(), [good.codec(), bad.codec()])
    assert checked.refused == {"bad": reason}
    assert set(checked.sizes) == {"good"}
    assert not any("bad" in key for key in checked.timers if isinstance(key, tuple))
    settings = measure.Settings(3, 1e-5, np.random.default_rng(0))
    calls = bad.calls
    rows, refused = measure.real_set_rows("class", "mask", two_label_mask(),
                                          [good.codec(), bad.codec()], settings)
    assert [row["codec"] for row in rows] == ["good"] and refused == {"bad": reason}
    assert bad.calls - calls <= 2  # the verifying calls alone, no timed ones


def test_the_older_benchmarks_still_end_on_a_wrong_decoding():
    with pytest.raises(SystemExit, match="bad does not decode mask back"):
        measure.checked_timers("mask", two_label_mask(), [CountingCodec("bad", "pixel").codec()])


def test_real_set_rows_pair_speeds_with_zstd1_and_limit_the_slow_codecs():
    codecs = [dataclasses.replace(CountingCodec(name).codec(), slow=slow)
              for name, slow in (("zstd-1", False), ("other", False), ("slowpoke", True))]
    settings = measure.Settings(5, 1e-5, np.random.default_rng(0), slow_rounds=2)
    rows, refused = measure.real_set_rows("class", "mask", two_label_mask(np.uint16), codecs,
                                          settings)
    by_codec = {row["codec"]: row for row in rows}
    assert not refused and set(by_codec) == {"zstd-1", "other", "slowpoke"}
    assert {name: row["rounds"] for name, row in by_codec.items()} == \
        {"zstd-1": 5, "other": 5, "slowpoke": 2}
    assert by_codec["zstd-1"]["encode_vs_zstd1"] == by_codec["zstd-1"]["decode_vs_zstd1"] == 1
    for row in rows:
        assert row["raw"] == 2 * 24 * 40 and row["size"] == row["raw"] and row["dtype"] == "uint16"
        assert all(row[key] > 0 for key in ("encode", "decode", "encode_vs_zstd1",
                                            "decode_vs_zstd1", "encode_floor", "decode_floor"))


# The peers of the real sets, each on small synthetic masks of every label
# width the sets hold.

PEER_PACKAGES = {"zstd-1": "zstandard", "zstd-19": "zstandard", "lz4": "lz4.block",
                 "png": "imagecodecs", "webp": "imagecodecs", "jpegxl-7": "imagecodecs",
                 "jpegxl-9": "imagecodecs", "crackle": "crackle",
                 "crackle+zstd-19": "crackle", "compresso+zstd-19": "compresso"}


def labelled(dtype) -> np.ndarray:
    """A 37 x 53 mask of a few labels whose bytes all differ from label to
    label (the widest use every byte)."""
    largest = {np.uint8: 250, np.uint16: 65000, np.uint32: 4_000_000_000}[dtype]
    mask = mask_sets.smooth_label_map(37, 53, 6, seed=5).astype(np.uint64)
    return (mask * (largest // 5)).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
@pytest.mark.parametrize("name", sorted(PEER_PACKAGES))
def test_every_peer_decodes_back_what_it_is_given(name, dtype):
    if name in ("zstd-19", "crackle+zstd-19", "compresso+zstd-19"):
        pytest.importorskip("zstandard")
    pytest.importorskip(PEER_PACKAGES[name])
    codecs, missing = peers.real_set_codecs(np.dtype(dtype))
    assert name not in missing
    codec = {codec.name: codec for codec in codecs}[name]
    assert codec.slow == (name in peers.SLOW)
    mask = labelled(dtype)
    assert codec.accepts(mask)
    checked = measure.verified_timers(mask, [codec])
    assert checked.refused == {} and 0 < checked.sizes[name]


def test_rundle_rows_are_the_default_version_and_version_3_once_it_is_written(monkeypatch):
    assert [codec.name for codec in peers.rundle_codecs()][0] == "rundle"
    assert peers.version_available(1) and peers.version_available(2)
    encode, decode = peers.pyrundle.encode, peers.pyrundle.decode

    def refusing(mask, *, version=None, key_row_interval=None):
        if version == 3:
            raise ValueError("version must be 1 or 2, got 3")
        return encode(mask, version=version, key_row_interval=key_row_interval)

    monkeypatch.setattr(peers.pyrundle, "encode", refusing)
    assert not peers.version_available(3)
    assert [codec.name for codec in peers.rundle_codecs()] == ["rundle"]

    def writing(mask, *, version=None, key_row_interval=None):
        return encode(mask, version=2 if version == 3 else version,
                      key_row_interval=key_row_interval)

    monkeypatch.setattr(peers.pyrundle, "encode", writing)
    assert peers.version_available(3)
    assert [codec.name for codec in peers.rundle_codecs()] == ["rundle", "rundle-v3"]

    # A version that is written but read back wrongly is no codec.
    monkeypatch.setattr(peers.pyrundle, "decode", lambda stream, **keywords:
                        decode(stream, **keywords) + 1)
    assert not peers.version_available(3)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.uint64])
def test_label_bytes_as_channels_and_back(dtype):
    mask = np.arange(6 * 7, dtype=dtype).reshape(6, 7) * np.array(0x0102030405060708 %
                                                                   np.iinfo(dtype).max, dtype)
    channels = peers.as_channels(mask)
    assert channels.shape == (6, 7, mask.itemsize) and channels.dtype == np.uint8
    assert (channels[..., 0] == (mask & 0xFF)).all()  # the low byte first: red
    assert np.array_equal(peers.from_channels(channels, mask.dtype), mask)


@pytest.mark.parametrize("dtype, channels", [(np.uint8, 3), (np.uint16, 3), (np.uint32, 4)])
def test_webp_gets_rgb_or_rgba(dtype, channels):
    mask = labelled(dtype)
    image = peers.rgb_for_webp(mask)
    assert image.shape == mask.shape + (channels,) and image.dtype == np.uint8
    if dtype == np.uint8:
        assert all((image[..., channel] == mask).all() for channel in range(3))
    else:
        assert np.array_equal(peers.from_channels(image, mask.dtype), mask)
        if dtype == np.uint16:
            assert not image[..., 2].any()


# The real sets' report.

def size_row(mask: str, codec: str, size: int, **values) -> dict:
    return {"mask": mask, "codec": codec, "size": size, "raw": 1000, "rounds": 3,
            "encode_vs_zstd1": 1.0, "decode_vs_zstd1": 1.0, "runs": 100, "encode": 1e-6,
            "decode": 1e-6, **values}


def test_size_checks_name_every_mask_where_rundle_is_larger():
    rows = [size_row("a", "rundle", 90), size_row("a", "zstd-19", 100),
            size_row("a", "crackle", 80),
            size_row("b", "rundle", 50), size_row("b", "zstd-19", 50),
            size_row("b", "crackle", 40),
            size_row("c", "rundle-v3", 10), size_row("c", "zstd-19", 20),
            size_row("c", "crackle", 30)]
    lines = report.size_checks(rows, ["rundle", "rundle-v3", "zstd-19", "crackle"])
    assert lines[2:] == [
        "| rundle: no real mask larger than its zstd -19 stream | 2 | none | yes |",
        "| rundle: no real mask larger than its crackle stream | 2 | a, b | no |",
        "| rundle-v3: no real mask larger than its zstd -19 stream | 1 | none | yes |",
        "| rundle-v3: no real mask larger than its crackle stream | 1 | none | yes |"]


def test_a_check_without_the_peer_compares_nothing():
    lines = report.size_checks([size_row("a", "rundle", 90)], ["rundle"])
    assert lines[2] == "| rundle: no real mask larger than its zstd -19 stream | 0 | none | — |"


def test_the_summary_gives_medians_and_quartiles_over_masks():
    rows = [size_row(f"m{index}", "zstd-1", size, encode_vs_zstd1=speed,
                     decode_vs_zstd1=2 * speed, rounds=index + 2, runs=100 * (index + 1),
                     decode=1e-5)
            for index, (size, speed) in enumerate([(100, 1.0), (200, 2.0), (400, 3.0),
                                                   (500, 4.0), (1000, 5.0)])]
    # raw / stored: 10, 5, 2.5, 2, 1: the median 2.5, quartiles 2 and 5;
    # speeds to three significant digits; nanoseconds per run: encode 10, 5,
    # 3.3, 2.5, 2 and decode ten times those, medians 3 and 33.
    assert report.real_set_summary(rows, ["zstd-1", "absent"])[2:] == [
        "| zstd-1 | 5 | 2.50 (2.00–5.00) | 3 (2–4) | 6 (4–8) | 3 | 33 | 2–6 |"]


def test_the_wide_summary_leaves_out_its_largest_map_but_not_its_table_or_checks():
    rows = [size_row(name, codec, size, shape=(2, 500), dtype="uint16", encode=1e-3,
                     decode=1e-3, encode_floor=1.0, decode_floor=1.0)
            for name in ("small", real_sets.LARGEST_WIDE)
            for codec, size in (("rundle", 10 if name == "small" else 30), ("zstd-19", 20),
                                ("crackle", 40))]
    context = {"quick": False, "stamp": "today", "rounds": 3, "slow_rounds": 1,
               "slow": ["zstd-19"], "seed": 1, "budget": "no time budget", "minutes": 0.1}
    sets = [{"title": "Wide", "description": "", "rows": rows, "refused": {},
             "not_taken": {}, "left_out": {real_sets.LARGEST_WIDE}}]
    text = report.real_sets_markdown(sets, ["rundle", "zstd-19", "crackle"], [], context)
    assert "| rundle | 1 | 100.00 (100.00–100.00) |" in text
    assert (f"| rundle: no real mask larger than its zstd -19 stream | 2 | "
            f"{real_sets.LARGEST_WIDE} | no |") in text
    per_mask = "\n".join(report.real_set_per_mask(rows))
    assert f"| {real_sets.LARGEST_WIDE} | 2 × 500 | uint16 | rundle | 3 | 30 |" in per_mask


def test_a_version_that_cannot_measure_key_rows_is_reported_not_fatal(monkeypatch):
    encode = real_sets.peers.pyrundle.encode

    def no_key_rows(mask, *, version=None, key_row_interval=None):
        if key_row_interval is not None:
            raise ValueError("no key rows in this version")
        return encode(mask, version=version)

    monkeypatch.setattr(real_sets.peers.pyrundle, "encode", no_key_rows)
    monkeypatch.setattr(real_sets.mask_sets, "real_masks",
                        lambda: {"deepglobe_landcover_119": two_label_mask()})
    monkeypatch.setattr(real_sets.mask_sets, "real_masks16", lambda: {})
    items = real_sets.key_row_items(measure.Settings(3, 1e-5, np.random.default_rng(0)))
    # One item per stream version the installed package writes.
    assert items and all(item["fault"] == "ValueError: no key rows in this version"
                         for item in items)
    line = report.key_rows_table(items)[2]
    assert "not measured: ValueError: no key rows in this version" in line
    assert line.count("|") == report.key_rows_table(items)[1].count("|")


def test_key_rows_share_and_threads_on_a_synthetic_map():
    # Diagonal stripes of 9 labels: large enough for the encoder to choose key rows.
    rows, cols = np.arange(2048)[:, None], np.arange(2048)[None, :]
    mask = ((rows // 7 + cols // 5) % 9).astype(np.uint16)
    item = measure.key_rows_and_threads("tall", mask, None,
                                        measure.Settings(3, 1e-5, np.random.default_rng(0)))
    assert item["interval"] > 0 and item["size"] > item["size_without"]
    assert item["share"] == (item["size"] - item["size_without"]) / item["size"]
    assert item["rounds"] == 3 and item["threads"] > 0
