"""rundle.js in headless Chromium against pyrundle.decode on one thread, on
every real mask in every version that holds it, and the viewer on the
5471 × 7602 cell map.

Every stream is first decoded in the page and checked against
pyrundle.decode's bytes (SHA-256). Then in each round the streams are
decoded by pyrundle.decode(threads=1) and in the page
(docs/benchmark/browser.html, `decode(bytes)` giving a new typed array),
each sample as many calls in a row as take pyrundle 10 ms (the page's clock
is coarse), each side in its own shuffled order, the two taking turns; per stream the
median over rounds of pyrundle's time over the page's time in the same
round is its speed ratio (1: as fast as the native module), reported as the
median over the streams with its 25th–75th percentiles, per version and
all together. The viewer: the time it takes to open the map (decode,
statistics, tables, first frame), the frame time at fit and zoomed in, and
the time a pointer move over the canvas takes to show the label under it
(the handler alone and until the next frame). Writes browser.md beside the
page and prints its name; needs Chromium, chromedriver, Selenium and a
built web/rundle.wasm (tests/headless_chromium.py), like the browser tests."""

from __future__ import annotations

import argparse
import datetime
import hashlib
import math
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import mask_sets
import report
from rounds import spread

HERE = Path(__file__).resolve().parent
DOCS = HERE.parent / "docs" / "benchmark"
sys.path.append(str(HERE.parent / "tests"))
import headless_chromium as browser  # noqa: E402

import pyrundle  # noqa: E402

BIG_MAP = "pciseq_ca1_cells_5471x7602"

VERIFY_SCRIPT = """
const [urls, done] = arguments;
const { decode } = await import("/web/rundle.js");
const hashes = [];
for (const url of urls) {
  const mask = decode(new Uint8Array(await (await fetch(url)).arrayBuffer()));
  const bytes = new Uint8Array(mask.data.buffer, mask.data.byteOffset, mask.data.byteLength);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  hashes.push(Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""));
}
done(hashes);
"""

# Pointer moves over the open viewer's canvas at random points: the
# handler's time (dispatch to the label shown) and until the next frame.
HOVER_SCRIPT = """
const [count, done] = arguments;
const canvas = document.getElementById("canvas");
const bounds = canvas.getBoundingClientRect();
const handler = [], frame = [];
let seed = 7;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
for (let i = 0; i < count; i += 1) {
  const clientX = bounds.left + random() * bounds.width;
  const clientY = bounds.top + random() * bounds.height;
  const started = performance.now();
  canvas.dispatchEvent(new PointerEvent("pointermove", { clientX, clientY, bubbles: true }));
  const shown = document.getElementById("hover").textContent;
  handler.push(performance.now() - started);
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  frame.push(performance.now() - started);
  if (!shown) throw new Error("no label shown");
}
done({ handler, frame });
"""

FRAME_SCRIPT = """
const [scale] = arguments;
const [rows, columns] = viewer.state.mask.shape;
const canvas = document.getElementById("canvas");
if (scale === null) viewer.fit(); else viewer.setView(scale, columns / 2, rows / 2);
const times = [];
for (let i = 0; i < 15; i += 1) {
  const started = performance.now();
  viewer.draw();
  times.push(performance.now() - started);
}
return [times.sort((a, b) => a - b)[7], canvas.width, canvas.height];
"""


# Filling a new typed array of the cell map's size against filling one kept:
# what the page pays for the memory of each decoded mask it returns.
FRESH_SCRIPT = """
const bytes = 2 * 41590542;
const kept = new Uint8Array(bytes);
const fresh = [], reused = [];
for (let i = 0; i < 5; i += 1) {
  let started = performance.now();
  new Uint8Array(bytes).fill(1);
  fresh.push(performance.now() - started);
  started = performance.now();
  kept.fill(i);
  reused.push(performance.now() - started);
}
const median = (v) => v.sort((a, b) => a - b)[2];
return [median(fresh), median(reused)];
"""


def streams_of_real_sets() -> dict[str, bytes]:
    masks = {**mask_sets.real_masks(),
             **{f"masks16/{name}": mask for name, mask in mask_sets.real_masks16().items()}}
    streams = {}
    for name, mask in masks.items():
        for version in (1, 2, 3) if mask.dtype == np.uint8 else (2, 3):
            streams[f"{name} v{version}"] = pyrundle.encode(mask, version=version)
    return streams


# Each sample of a stream is this many calls in a row that together take
# at least SAMPLE seconds in pyrundle (the page's clock is coarse).
SAMPLE = 0.01


def python_seconds(stream: bytes, calls: int = 1, out=None) -> float:
    started = time.perf_counter()
    for _ in range(calls):
        pyrundle.decode(stream, threads=1, out=out)
    return (time.perf_counter() - started) / calls


def decode_rounds(driver, streams: dict[str, bytes], urls: dict[str, str], rounds: int,
                  into_out: bool) -> dict[str, list[float]]:
    """name -> per-round ratios of pyrundle's time over the page's, each
    decoding into a new array or (`into_out`) into one kept per stream."""
    outs = {name: pyrundle.decode(stream) if into_out else None
            for name, stream in streams.items()}
    ratios: dict[str, list[float]] = {name: [] for name in streams}
    calls = {name: max(1, math.ceil(SAMPLE / python_seconds(stream)))
             for name, stream in streams.items()}
    repeats = {urls[name]: count for name, count in calls.items()}
    shuffle = random.Random(11)
    names = list(streams)
    for _ in range(rounds):
        native = {}
        for name in shuffle.sample(names, len(names)):
            native[name] = python_seconds(streams[name], calls[name], outs[name])
        order = [urls[name] for name in shuffle.sample(names, len(names))]
        page = driver.execute_script("return bench.round(...arguments);", order, repeats,
                                     into_out)
        for name in names:
            ratios[name].append(native[name] / (page[urls[name]] / 1000))
    return ratios


def viewer_figures(driver, url: str, stream_url: str) -> dict[str, float]:
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(f"{url}/web/viewer.html?url={stream_url}")
    WebDriverWait(driver, 120).until(lambda d: "decoded" in d.find_element("id", "status").text)
    status = driver.find_element("id", "status").text
    opened = float(status.rsplit("decoded in ", 1)[1].split(" ms")[0])
    fit_ms, width, height = driver.execute_script(FRAME_SCRIPT, None)
    zoom_ms, _, _ = driver.execute_script(FRAME_SCRIPT, 4)
    driver.execute_script("viewer.fit();")
    hover = driver.execute_async_script(HOVER_SCRIPT, 200)
    return {"open": opened, "fit frame": fit_ms, "zoomed frame": zoom_ms,
            "canvas": f"{width} × {height}",
            "hover handler": spread(hover["handler"]), "hover frame": spread(hover["frame"]),
            "hover handler max": max(hover["handler"]), "hover frame max": max(hover["frame"])}


def speed_table(streams, ratios) -> list[str]:
    by_version = {version: [float(np.median(ratios[name])) for name in streams
                            if name.endswith(f" v{version}")] for version in (1, 2, 3)}
    everything = [float(np.median(values)) for values in ratios.values()]
    lines = ["| streams | count | pyrundle time / page time |", "|---|---:|---|"]
    for version, values in by_version.items():
        if values:
            lines.append(f"| version {version} | {len(values)} | "
                         f"{report.with_spread(spread(values))} |")
    lines.append(f"| **all** | {len(everything)} | **{report.with_spread(spread(everything))}** |")
    return lines


def markdown(streams, ratios, figures, wasm_size, rounds, browser_version) -> str:
    lines = [
        "# rundle.js in Chromium against pyrundle.decode",
        "",
        f"Written by `bench/browser.py` on {datetime.date.today()}: {report.machine()}; "
        f"{browser_version}, headless; {rounds} rounds.",
        "",
        f"`web/rundle.wasm`: {wasm_size:,} bytes ({wasm_size / 1000:.1f} kB) uncompressed.",
        "",
        "## Decode speed",
        "",
        "Per stream, the median over rounds of pyrundle.decode's time (threads=1) over the "
        "page's `decode(bytes)` time in the same round (above 1: the page is faster); "
        "then the median over the streams with the 25th–75th percentiles. Every "
        "stream's decoded bytes were checked against pyrundle.decode's first.",
        "",
        "Into a new array each call (`decode(bytes)`, `pyrundle.decode(stream)`):",
        "",
        *speed_table(streams, ratios[False]),
        "",
        "Into one array kept per stream (`decode(bytes, {out})`, "
        "`pyrundle.decode(stream, out=out)`):",
        "",
        *speed_table(streams, ratios[True]),
        "",
        "A new array's memory is the difference: filling a new 83 MB typed array (the "
        f"cell map's uint16 labels) takes {figures['fill'][0]:.0f} ms in the page here, "
        f"filling a kept one {figures['fill'][1]:.0f} ms; NumPy's large arrays come from "
        "huge pages. The second table is the module's decoding and one copy into memory "
        "already in use.",
        "",
        "The largest masks:", "",
        "| stream | pixels | new array | into out |",
        "|---|---:|---:|---:|"]
    sizes = {name: pyrundle.info_buffer(stream)["shape"] for name, stream in streams.items()}
    for name in sorted(streams, key=lambda n: -sizes[n][0] * sizes[n][1])[:8]:
        height, width = sizes[name]
        lines.append(f"| {name} | {height * width:,} | {np.median(ratios[False][name]):.2f} | "
                     f"{np.median(ratios[True][name]):.2f} |")
    lines += [
        "",
        "## The viewer on the 5471 × 7602 cell map (version 3)",
        "",
        "| measure | value |",
        "|---|---|",
        f"| open: fetch done to first frame (decode, statistics, tables) | {figures['open']:.0f} ms |",
        f"| frame at fit ({figures['canvas']} canvas pixels) | {figures['fit frame']:.1f} ms |",
        f"| frame zoomed in (4 canvas pixels per mask pixel) | {figures['zoomed frame']:.1f} ms |",
        f"| pointer move → label shown (200 moves; median, 25th–75th) | "
        f"{report.with_spread(figures['hover handler'])} ms, at most {figures['hover handler max']:.2f} ms |",
        f"| pointer move → next frame | {report.with_spread(figures['hover frame'])} ms, "
        f"at most {figures['hover frame max']:.1f} ms |",
        "",
    ]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    if browser.missing():
        sys.exit(f"cannot run: {browser.missing()}")
    streams = streams_of_real_sets()
    with tempfile.TemporaryDirectory() as folder, browser.served(Path(folder)) as url, \
            browser.chromium(1400, 900) as driver:
        urls = {}
        for index, (name, stream) in enumerate(streams.items()):
            (Path(folder) / f"{index}.rndl").write_bytes(stream)
            urls[name] = f"/streams/{index}.rndl"
        driver.get(f"{url}/docs/benchmark/browser.html")
        hashes = driver.execute_async_script(VERIFY_SCRIPT, list(urls.values()))
        for (name, stream), digest in zip(streams.items(), hashes):
            expected = hashlib.sha256(pyrundle.decode(stream).tobytes()).hexdigest()
            if digest != expected:
                sys.exit(f"{name}: the page decodes other bytes than pyrundle.decode")
        driver.execute_async_script("bench.load(arguments[0]).then(arguments[1]);",
                                    list(urls.values()))
        driver.execute_script("return bench.round(arguments[0]);", list(urls.values()))  # warm
        fresh_ms, kept_ms = driver.execute_script(FRESH_SCRIPT)
        ratios = {into_out: decode_rounds(driver, streams, urls, arguments.rounds, into_out)
                  for into_out in (False, True)}
        figures = viewer_figures(driver, url, urls[f"masks16/{BIG_MAP} v3"])
        version = driver.capabilities.get("browserVersion", "?")
    wasm_size = browser.WASM.stat().st_size
    path = DOCS / "browser.md"
    figures["fill"] = (fresh_ms, kept_ms)
    path.write_text(markdown(streams, ratios, figures, wasm_size, arguments.rounds,
                             f"Chromium {version}"), encoding="utf-8")
    print(path)


if __name__ == "__main__":
    main()
