"""web/rundle.js and web/viewer.html in headless Chromium (tests/headless_chromium.py):
every stream of the real masks in every version decodes in the page to
pyrundle.decode's bytes, labels and summaries; the hostile streams of the
Python tests, their truncations and bit flips get pyrundle's outcome (the
same pixels or the same message) and never a trap; the viewer draws a known
mask in the palette's colours and names the label under the pointer. Skipped,
saying why, where Chromium, its driver, Selenium or web/rundle.wasm is
missing. (The module's own tests run in Node: web/test/.)"""

from __future__ import annotations

import base64
import hashlib
import json
import struct

import numpy as np
import pytest

import headless_chromium as browser
import pyrundle
from stream_model import header_bytes, header_bytes_v2, with_checksum
from test_hostile_streams import (CASES, HUGE_HEADERS, RESHAPED, STREAM_V1, STREAMS,
                                  huge_mask_stream)

pytestmark = pytest.mark.skipif(browser.missing() is not None,
                                reason=f"browser tests: {browser.missing()}")

# Runs in the page: each call of `calls` on each stream (base64), as
# {shape, dtype, sha256} of a decoded mask, labels and summaries as JSON
# with BigInts as strings, or {error: class, message} of what it threw.
OUTCOMES_SCRIPT = """
const [streams, calls, done] = arguments;
const rundle = await import("/web/rundle.js");
const text = (value) => JSON.stringify(value, (_, item) => typeof item === "bigint" ? String(item) : item);
async function outcome(call, stream) {
  try {
    if (call.name === "labels") return { value: text(rundle.labels(stream)) };
    if (call.name === "summaries") return { value: text(rundle.summaries(stream, call.options)) };
    const mask = rundle.decode(stream, call.options);
    const bytes = new Uint8Array(mask.data.buffer, mask.data.byteOffset, mask.data.byteLength);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return { shape: mask.shape, dtype: mask.dtype,
             sha256: Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("") };
  } catch (error) {
    return { error: error.constructor.name, message: error.message };
  }
}
const results = [];
for (const given of streams) {
  const stream = typeof given === "string" && given.startsWith("/streams/")
    ? new Uint8Array(await (await fetch(given)).arrayBuffer())
    : Uint8Array.from(atob(given), (c) => c.charCodeAt(0));
  const row = [];
  for (const call of calls) row.push(await outcome(call, stream));
  results.push(row);
}
done(results);
"""

LIMIT = 10**7
# (name, pyrundle call, the page's call)
CALLS = [
    ("decode", lambda s: pyrundle.decode(s, max_pixels=LIMIT),
     {"name": "decode", "options": {"maxPixels": LIMIT}}),
    ("rows 1:2", lambda s: pyrundle.decode(s, rows=slice(1, 2), max_pixels=LIMIT),
     {"name": "decode", "options": {"rows": [1, 2], "maxPixels": LIMIT}}),
    ("rows -2:", lambda s: pyrundle.decode(s, rows=slice(-2, None), max_pixels=LIMIT),
     {"name": "decode", "options": {"rows": [-2, None], "maxPixels": LIMIT}}),
    ("labels", pyrundle.labels, {"name": "labels"}),
    ("summaries", lambda s: pyrundle.summaries(s, max_pixels=LIMIT),
     {"name": "summaries", "options": {"maxPixels": LIMIT}}),
]


def python_outcome(call, stream: bytes) -> dict:
    """What the page's outcome must be: pyrundle's result, or its message."""
    try:
        result = call(stream)
    except ValueError as error:
        return {"error": "Error", "message": str(error)}
    if isinstance(result, np.ndarray):
        return {"shape": list(result.shape), "dtype": str(result.dtype),
                "sha256": hashlib.sha256(result.tobytes()).hexdigest()}
    if result and hasattr(result[0], "box"):
        result = [{"label": s.label, "area": s.area,
                   "box": {"x": s.box.x, "y": s.box.y, "w": s.box.w, "h": s.box.h}}
                  for s in result]
    return {"value": result}


def as_python(value):
    """A page's labels or summaries from JSON, labels (BigInts came as
    strings) as ints."""
    if value and isinstance(value[0], dict):
        return [{**item, "label": int(item["label"])} for item in value]
    return [int(label) for label in value]


def page_outcomes(page, streams: list, calls: list[dict]) -> list[list[dict]]:
    driver, _ = page
    results = driver.execute_async_script(OUTCOMES_SCRIPT, streams, calls)
    for row in results:
        for item in row:
            if "value" in item:
                item["value"] = as_python(json.loads(item["value"]))
    return results


def as_base64(stream: bytes) -> str:
    return base64.b64encode(stream).decode()


@pytest.fixture(scope="module")
def streams_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("streams")


@pytest.fixture(scope="module")
def page(streams_folder):
    """(driver, base URL) with the viewer open, which imports rundle.js."""
    with browser.served(streams_folder) as url, browser.chromium() as driver:
        driver.get(f"{url}/web/viewer.html")
        yield driver, url


def real_streams(real_masks, real_masks16):
    """name -> stream: every real mask in every version that holds it."""
    streams = {}
    for name, mask in {**real_masks, **{f"masks16/{k}": v for k, v in real_masks16.items()}}.items():
        for version in (1, 2, 3) if mask.dtype == np.uint8 else (2, 3):
            streams[f"{name} v{version}"] = pyrundle.encode(mask, version=version)
    return streams


def test_real_masks_decode_in_the_page_as_in_pyrundle(page, streams_folder, real_masks,
                                                      real_masks16):
    streams = real_streams(real_masks, real_masks16)
    paths = []
    for index, stream in enumerate(streams.values()):
        (streams_folder / f"real-{index}.rndl").write_bytes(stream)
        paths.append(f"/streams/real-{index}.rndl")
    calls = [CALLS[0], CALLS[3], CALLS[4]]
    got = page_outcomes(page, paths, [js for _, _, js in calls])
    for (name, stream), row in zip(streams.items(), got):
        for (call_name, call, _), outcome in zip(calls, row):
            assert outcome == python_outcome(call, stream), f"{name}, {call_name}"
    assert len(got) == len(streams) >= 3 * len(real_masks) + 2 * len(real_masks16)


def hostile_streams() -> dict[str, bytes]:
    """The hostile streams of the Python tests, every truncation and every
    bit flip of their intact streams of each version, headers that ask for
    huge masks and masks without rows but billions of columns."""
    streams = {f"v{version}: {name}": stream for version, name, stream, *_ in CASES}
    streams.update({f"reshaped: {name}": stream for name, stream, _ in RESHAPED})
    intact = {"v1": STREAM_V1, "v2": STREAMS[2], "v3": STREAMS[3]}
    for version, stream in intact.items():
        for length in range(len(stream)):
            streams[f"{version} cut to {length} bytes"] = stream[:length]
        for bit in range(8 * len(stream)):
            flipped = bytearray(stream)
            flipped[bit // 8] ^= 1 << (bit % 8)
            streams[f"{version} bit {bit} flipped"] = bytes(flipped)
    streams["a 65535 x 65535 mask of uint64 labels"] = huge_mask_stream()
    streams["no rows, 2^32 - 1 columns, version 1"] = header_bytes(0, 0, 0, 0, 0, 2**32 - 1)
    streams["no rows, 2^32 - 1 columns of uint64, version 2"] = with_checksum(
        header_bytes_v2(0, 0, 0, 0, 0, 2**32 - 1, 4, 0))
    for name, (symbols, height, width, label_type) in HUGE_HEADERS.items():
        header = b"rndl" + bytes([3, 0, 0, 0]) + struct.pack("<IIIBBH", symbols, height, width,
                                                             label_type, 0, 0)
        streams[f"version 3 header: {name}"] = with_checksum(header + bytes(8))
    return streams


def test_hostile_streams_get_pyrundles_outcome_in_the_page(page):
    streams = hostile_streams()
    got = page_outcomes(page, [as_base64(s) for s in streams.values()],
                        [js for _, _, js in CALLS])
    refused = 0
    for (name, stream), row in zip(streams.items(), got):
        for (call_name, call, _), outcome in zip(CALLS, row):
            assert outcome == python_outcome(call, stream), f"{name}, {call_name}"
            refused += "error" in outcome
    assert len(got) == len(streams) and refused > len(streams)


def one_row_of_uint64(width: int) -> bytes:
    """A valid version-2 stream of one row of `width` uint64 zeros: one run."""
    value = (1 << 64) | (width << 65)  # table entry 0, run count 1, length
    return with_checksum(header_bytes_v2(0, 32, 1, 1, 1, width, 4, 0) + value.to_bytes(16, "little"))


def test_masks_beyond_the_modules_memory_are_refused_and_the_module_goes_on(page):
    # The native build may take 32 GiB; wasm32 cannot, for the raster, nor
    # for the one row a band or the statistics take.
    out_of_memory = {"error": "RangeError", "message": "not enough memory"}
    streams = [huge_mask_stream(), one_row_of_uint64(2**32 - 1), STREAMS[2]]
    got = page_outcomes(page, [as_base64(s) for s in streams],
                        [{"name": "decode", "options": {}},
                         {"name": "decode", "options": {"rows": [0, 1]}},
                         {"name": "summaries", "options": {}}])
    assert got[0][0] == out_of_memory
    assert got[1] == [out_of_memory] * 3
    assert got[2] == [python_outcome(call, STREAMS[2]) for call in
                      (pyrundle.decode, lambda s: pyrundle.decode(s, rows=slice(0, 1)),
                       pyrundle.summaries)]


# The viewer's palette (web/viewer.js): label 0 transparent, any other three
# bytes of a 32-bit mix of its bit pattern mapped into 64..255; a quarter
# of that for labels other than a selected one.
def palette_colour(label: int, width_bits: int, dimmed: bool = False) -> tuple[int, ...]:
    if label == 0:
        return (0, 0, 0, 0)
    if width_bits == 64:
        pattern = label % 2**64
        bits = (pattern ^ (pattern >> 32)) % 2**32
    else:
        bits = label % 2**32
    h = bits * 0x9E3779B1 % 2**32
    h ^= h >> 15
    h = h * 0x85EBCA77 % 2**32
    h ^= h >> 13
    rgb = [64 + ((h >> shift) & 0xFF) % 192 for shift in (0, 8, 16)]
    if dimmed:
        rgb = [channel >> 2 for channel in rgb]
    return (*rgb, 255)


VIEWER_MASKS = {
    "uint16, version 2": np.array([[0, 0, 7, 7, 300, 300],
                                   [0, 7, 7, 65535, 300, 300],
                                   [5, 5, 5, 65535, 0, 0],
                                   [5, 5, 5, 0, 0, 12]], np.uint16),
    "int64, version 3": np.array([[-(2**63), -1, -1],
                                  [0, 2**40, -1]], np.int64),
}
SCALE = 16


def canvas_pixels(driver, width: int, height: int) -> np.ndarray:
    data = driver.execute_script(
        "const c = document.getElementById('canvas');"
        "return Array.from(c.getContext('2d').getImageData(0, 0, arguments[0], arguments[1]).data);",
        width, height)
    return np.array(data, np.uint8).reshape(height, width, 4)


@pytest.mark.parametrize("name", list(VIEWER_MASKS))
def test_the_viewer_draws_the_palette_and_names_the_label_under_the_pointer(page,
                                                                             streams_folder, name):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import WebDriverWait

    driver, url = page
    mask = VIEWER_MASKS[name]
    stream = pyrundle.encode(mask, version=int(name[-1]))
    file = f"viewer-{name[:5]}.rndl"
    (streams_folder / file).write_bytes(stream)
    driver.get(f"{url}/web/viewer.html?url=/streams/{file}")
    WebDriverWait(driver, 30).until(
        lambda d: "decoded" in d.find_element("id", "status").text)
    driver.execute_script(f"viewer.setView({SCALE}, 0, 0); viewer.draw();")
    rows, columns = mask.shape
    bits = 8 * mask.dtype.itemsize
    drawn = canvas_pixels(driver, (columns + 1) * SCALE, (rows + 1) * SCALE)
    centres = drawn[SCALE // 2::SCALE, SCALE // 2::SCALE]
    expected = np.array([[palette_colour(int(v), bits) for v in row] for row in mask.tolist()]
                        + [[(0, 0, 0, 0)] * columns], np.uint8)
    assert np.array_equal(centres[:rows + 1, :columns], expected)
    assert not centres[:, columns].any()  # right of the mask: nothing drawn
    # Every canvas pixel of a mask pixel's square has its colour.
    assert np.array_equal(drawn[:rows * SCALE, :columns * SCALE],
                          np.repeat(np.repeat(expected[:rows], SCALE, 0), SCALE, 1))

    canvas = driver.find_element("id", "canvas")
    left, top = driver.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top];", canvas)
    areas = {s.label: s.area for s in pyrundle.summaries(stream)}
    for row, column in [(1, 1), (0, 0), (rows - 1, columns - 1), (rows // 2, columns - 2)]:
        x = left + column * SCALE + SCALE // 2
        y = top + row * SCALE + SCALE // 2
        ActionChains(driver).move_to_element_with_offset(
            canvas, int(x - left - canvas.rect["width"] / 2),
            int(y - top - canvas.rect["height"] / 2)).perform()
        label = int(mask[row, column])
        assert driver.find_element("id", "hover").text == (
            f"row {row}, column {column}\nlabel {label} · area {areas[label]:,} px")

    # A label clicked in the table stays in its colour; the others dim.
    chosen = int(mask[0, 2]) if name.startswith("uint16") else 2**40
    index = sorted(areas).index(chosen)
    driver.find_element("css selector", f'#labels tr[data-index="{index}"]').click()
    driver.execute_script(f"viewer.setView({SCALE}, 0, 0); viewer.draw();")
    centres = canvas_pixels(driver, columns * SCALE, rows * SCALE)[SCALE // 2::SCALE,
                                                                   SCALE // 2::SCALE]
    expected = np.array([[palette_colour(int(v), bits, dimmed=int(v) != chosen) for v in row]
                         for row in mask.tolist()], np.uint8)
    assert np.array_equal(centres, expected)
