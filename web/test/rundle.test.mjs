// rundle.js in Node (node --test web/test): every label type's typed array,
// rows, header fields, labels in value order, statistics, refusals in
// pyrundle's words, argument errors and the Zarr codec object. The streams
// are small ones pyrundle.encode wrote (base64), with the masks they hold;
// the browser tests (tests/test_browser.py) compare the module with
// pyrundle on the real masks and the hostile streams of the Python tests.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { areas, codec, decode, info, labels, summaries } from "../rundle.js";

const bytes = (base64) => new Uint8Array(Buffer.from(base64, "base64"));

// name -> [stream, dtype, shape, row-major pixels]
const STREAMS = {
  "uint8, version 1": [bytes("cm5kbAECAwIEAAAAAwAAAAQAAAAABQcJIlVSmA=="), "uint8", [3, 4],
    [0, 0, 7, 7, 0, 5, 5, 7, 9, 9, 9, 9]],
  "uint16, version 2": [bytes("cm5kbAICAgIDAAAAAgAAAAMAAAACAAAAAAAsAf//JpUBAAAAAAAAAE1K8fM="),
    "uint16", [2, 3], [300, 300, 0, 300, 65535, 0]],
  "int16, version 3": [bytes("cm5kbAMAAAADAAAAAgAAAAMAAAAGAAAA3//v/3tZaKCT/IAAAAAAACX2vBY="),
    "int16", [2, 3], [-5, -5, 3, -1, 3, 3]],
  "uint64, version 2": [bytes(
    "cm5kbAICAQIDAAAAAgAAAAIAAAAEAAAAAAAAAAAAAAAAAAAAAAEAAP//////////mioDAAAAAACCkkOU"),
  "uint64", [2, 2], [2n ** 64n - 1n, 0n, 2n ** 40n, 2n ** 64n - 1n]],
  "int64, version 3": [bytes("cm5kbAMAAAACAAAAAQAAAAIAAAAIAAAA4//3///////7/////////7OpAAAAAAAAbfUdRg=="),
    "int64", [1, 2], [-(2n ** 63n), 4n]],
  "bool, version 2": [bytes("cm5kbAIBAQICAAAAAQAAAAMAAAAJAAAAAAHvAAAAAAAOyBev"), "bool", [1, 3], [1, 0, 1]],
};
const TYPED_ARRAYS = {
  uint8: Uint8Array, uint16: Uint16Array, int16: Int16Array, uint64: BigUint64Array,
  int64: BigInt64Array, bool: Uint8Array,
};
const [UINT8] = STREAMS["uint8, version 1"];
// A version-1 stream of one run over a 1 x 2^31 uint8 mask: 28 bytes.
const HUGE = new Uint8Array(Buffer.from("726e646c010020010100000001000000000000800501000000010000", "hex"));

function flipped(stream, at) {
  const copy = stream.slice();
  copy[at] ^= 0xff;
  return copy;
}

describe("decode", () => {
  for (const [name, [stream, dtype, shape, pixels]] of Object.entries(STREAMS)) {
    test(name, () => {
      const mask = decode(stream);
      assert.equal(mask.dtype, dtype);
      assert.deepEqual(mask.shape, shape);
      assert.ok(mask.data instanceof TYPED_ARRAYS[dtype]);
      assert.deepEqual(Array.from(mask.data), pixels);
    });
  }

  test("takes an ArrayBuffer, a view of one at an offset and a DataView", () => {
    const padded = new Uint8Array(UINT8.length + 3);
    padded.set(UINT8, 3);
    for (const given of [UINT8.slice().buffer, padded.subarray(3), new DataView(padded.buffer, 3)]) {
      assert.deepEqual(Array.from(decode(given).data), STREAMS["uint8, version 1"][3]);
    }
  });

  test("reads a view's length once", () => {
    // A view whose length changes between reads is copied and decoded at
    // the length first read, never read past it in the module's memory.
    class Shifting extends Uint8Array {
      reads = 0;
      get length() { this.reads += 1; return this.reads === 1 ? super.length : 1 << 20; }
    }
    const stream = new Shifting(UINT8);
    assert.deepEqual(decode(stream).data, decode(UINT8).data);
  });

  test("into out, reused", () => {
    const [stream, , , pixels] = STREAMS["uint16, version 2"];
    const out = new Uint16Array(6);
    for (const rows of [null, [0, null]]) {
      out.fill(1);
      assert.equal(decode(stream, { out, rows }).data, out);
      assert.deepEqual(Array.from(out), pixels);
    }
    const band = new Uint16Array(3);
    assert.deepEqual(Array.from(decode(stream, { rows: [1, 2], out: band }).data), pixels.slice(3));
  });

  // [rows, first row, row count] on the 3-row mask, clipped as slices are
  const ROWS = [
    [[1, 2], 1, 1], [[1, null], 1, 2], [[null, 2], 0, 2], [[-1, null], 2, 1],
    [[-5, 100], 0, 3], [[2, 1], 2, 0], [[7, 9], 3, 0], [[0n, 1n], 0, 1],
  ];
  for (const [rows, first, count] of ROWS) {
    test(`rows ${JSON.stringify(rows, (_, value) => (typeof value === "bigint" ? `${value}n` : value))}`, () => {
      const mask = decode(UINT8, { rows });
      assert.deepEqual(mask.shape, [count, 4]);
      assert.deepEqual(Array.from(mask.data), STREAMS["uint8, version 1"][3].slice(4 * first, 4 * (first + count)));
    });
  }
});

test("info gives pyrundle.info_buffer's fields", () => {
  assert.deepEqual(info(STREAMS["uint16, version 2"][0]), {
    symbol_bit_width: 2, count_bit_width: 2, unique_symbols_count: 3, line_count_bit_width: 2,
    shape: [2, 3], version: 2, dtype: "uint16", key_row_interval: 0,
  });
});

describe("labels and statistics", () => {
  test("labels ascend by value, 64-bit ones as BigInts", () => {
    assert.deepEqual(labels(UINT8), [0, 5, 7, 9]);
    assert.deepEqual(labels(STREAMS["int16, version 3"][0]), [-5, -1, 3]);
    assert.deepEqual(labels(STREAMS["uint64, version 2"][0]), [0n, 2n ** 40n, 2n ** 64n - 1n]);
    assert.deepEqual(labels(STREAMS["int64, version 3"][0]), [-(2n ** 63n), 4n]);
  });

  test("summaries and areas", () => {
    assert.deepEqual(summaries(STREAMS["int16, version 3"][0]), [
      { label: -5, area: 2, box: { x: 0, y: 0, w: 2, h: 1 } },
      { label: -1, area: 1, box: { x: 0, y: 1, w: 1, h: 1 } },
      { label: 3, area: 3, box: { x: 1, y: 0, w: 2, h: 2 } },
    ]);
    assert.deepEqual(areas(UINT8), new Map([[0, 3], [5, 2], [7, 3], [9, 4]]));
  });
});

describe("refusals", () => {
  const CHECKSUMMED = STREAMS["uint16, version 2"][0];
  const damaged = CHECKSUMMED.slice();
  damaged[damaged.length - 1] ^= 1;
  // [case, call, message]: pyrundle's ValueError messages for the same streams
  const CASES = [
    ["too short", () => decode(UINT8.subarray(0, 19)),
      "a version-1 rundle stream cut short: 19 bytes, fewer than the 20 of its header"],
    ["a byte short", () => decode(UINT8.subarray(0, UINT8.length - 1)),
      "a version-1 rundle stream cut short (or with a broken header): it has 27 bytes, its header asks for at least 28"],
    ["magic", () => info(Uint8Array.of(...UINT8.subarray(0, 3), 0, ...UINT8.subarray(4))),
      "not a rundle stream (it starts with b'rnd\\x00\\x01\\x02\\x03\\x02'; a stream starts with b'rndl')"],
    ["a PNG image", () => decode(Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0)),
      "not a rundle stream (it looks like a PNG image; a stream starts with b'rndl')"],
    ["bytes after the stream", () => labels(Uint8Array.of(...CHECKSUMMED, 1, 2, 3)),
      `3 bytes after the end of a ${CHECKSUMMED.length}-byte rundle stream (of version 2)`],
    ["a checksummed stream cut short", () => decode(CHECKSUMMED.subarray(0, 27)),
      "a version-2 rundle stream cut short: 27 bytes, fewer than the 28 of its header and checksum"],
    ["checksum", () => decode(damaged), /^Corrupt stream: the checksum 0x[0-9a-f]{8} stored in the stream does not match/],
    ["max_pixels", () => decode(UINT8, { maxPixels: 11 }),
      "The mask of 3 x 4 = 12 pixels is larger than max_pixels (11)."],
    ["max_pixels of summaries", () => summaries(UINT8, { maxPixels: 2 }),
      "The mask of 3 x 4 = 12 pixels is larger than max_pixels (2)."],
  ];
  for (const [name, call, message] of CASES) {
    test(name, () => {
      assert.throws(call, (error) => {
        assert.equal(error.constructor, Error);
        if (message instanceof RegExp) assert.match(error.message, message);
        else assert.equal(error.message, message);
        return true;
      });
    });
  }

  test("a module that refused a stream decodes the next one", () => {
    assert.throws(() => decode(damaged));
    assert.deepEqual(decode(UINT8, { maxPixels: 12 }).shape, [3, 4]);
  });

  const ARGUMENTS = [
    [() => decode("rndl"), TypeError, /^bytes must be a Uint8Array/],
    [() => decode(UINT8, { maxPixels: -1 }), RangeError, /^maxPixels must be at least 0, got -1$/],
    [() => decode(UINT8, { maxPixels: 1.5 }), TypeError, /^maxPixels must be an integer/],
    [() => decode(UINT8, { rows: 1 }), TypeError, /^rows must be \[start, stop\]/],
    [() => decode(UINT8, { rows: [0.5, 2] }), TypeError, /^rows must hold integers or null/],
    [() => codec.fromConfig({ id: "rundle", version: 4 }), RangeError, /^version must be 1, 2 or 3/],
    [() => decode(UINT8, { out: new Uint16Array(12) }), TypeError, /^out must be a Uint8Array for uint8 labels, got Uint16Array$/],
    [() => decode(UINT8, { out: new Uint8Array(11) }), RangeError, /^out must hold 12 labels, got 11$/],
    [() => decode(UINT8, { maxpixels: 1 }), TypeError, /^decode takes no option maxpixels \(it takes rows, maxPixels, out\)$/],
    [() => summaries(UINT8, { max_pixels: 1 }), TypeError, /^summaries takes no option max_pixels/],
    [() => areas(UINT8, 5), TypeError, /^the options of areas must be an object, got number$/],
    [() => decode(UINT8, null), TypeError, /^the options of decode must be an object, got null$/],
    // out is checked from the header, before the stream's records are read:
    // a corrupt payload, or a mask of 2^31 pixels, is not decoded first.
    [() => decode(flipped(STREAMS["uint16, version 2"][0], 25), { out: new Uint8Array(6) }), TypeError,
      /^out must be a Uint16Array for uint16 labels/],
    [() => decode(HUGE, { out: new Uint8Array(1) }), RangeError, /^out must hold 2147483648 labels, got 1$/],
  ];
  for (const [call, type, message] of ARGUMENTS) {
    test(`argument: ${message.source}`, () => assert.throws(call, (error) => error instanceof type && message.test(error.message)));
  }
});

describe("the Zarr codec object", () => {
  test("a Zarr v3 chunk in the array's shape and one-byte type", () => {
    const chunk = codec.fromConfig({ name: "rundle", configuration: { version: 3 } },
      { data_type: "int8", shape: [1, 3, 4] }).decode(UINT8);
    assert.ok(chunk.data instanceof Int8Array);
    assert.deepEqual(chunk.shape, [1, 3, 4]);
    assert.deepEqual(chunk.stride, [12, 4, 1]);
    assert.deepEqual(Array.from(chunk.data), STREAMS["uint8, version 1"][3]);
  });

  test("the numcodecs form decodes flat", () => {
    const decoder = codec.fromConfig({ id: "rundle" });
    assert.deepEqual(decoder.decode(UINT8).shape, [3, 4]);
    assert.deepEqual(Array.from(codec.decode(STREAMS["uint16, version 2"][0])), STREAMS["uint16, version 2"][3]);
    assert.equal(codec.id, "rundle");
  });

  const CONFIGURATIONS = [{ name: "blosc" }, { id: "zstd" }, { version: 3, level: 9 },
    { name: "rundle", configuration: { level: 1 } }, { id: "rundle", name: "rundle" }, [1]];
  for (const config of CONFIGURATIONS) {
    test(`refuses the configuration ${JSON.stringify(config)}`, () => assert.throws(
      () => codec.fromConfig(config), { message: `not a rundle codec configuration: ${JSON.stringify(config)}` }));
  }

  const METADATA = [[{ shape: [-3, -3] }, /^meta's chunk shape must be an array of non-negative integers/],
    [{ shape: [3, 1.5] }, /^meta's chunk shape/], [{ shape: "33" }, /^meta's chunk shape/],
    [{ data_type: ">u2" }, /^meta's data type must be a label type/], [{ dtype: "float32" }, /^meta's data type/]];
  for (const [meta, message] of METADATA) {
    test(`refuses the chunk metadata ${JSON.stringify(meta)}`, () => assert.throws(
      () => codec.fromConfig({}, meta), (error) => error instanceof TypeError && message.test(error.message)));
  }

  test("takes the data type as .zarray writes it", () => {
    const chunk = codec.fromConfig({ id: "rundle" }, { dtype: "|i1", shape: [3, 4] }).decode(UINT8);
    assert.ok(chunk.data instanceof Int8Array);
    assert.equal(codec.fromConfig({}, { dtype: "<u2" }).decode(STREAMS["uint16, version 2"][0]).data.length, 6);
  });

  const REFUSED = [
    ["a chunk of another label type", { data_type: "uint32", shape: [2, 3] }, STREAMS["uint16, version 2"][0],
      "the stored chunk holds uint16 labels, not the array's uint32"],
    ["a chunk larger than the array's", { data_type: "uint8", shape: [2, 4] }, UINT8,
      "The mask of 3 x 4 = 12 pixels is larger than max_pixels (8)."],
    ["a chunk smaller than the array's", { data_type: "uint8", shape: [4, 4] }, UINT8,
      "the stored chunk holds 12 labels, not the chunk's 16"],
  ];
  for (const [name, meta, stream, message] of REFUSED) {
    test(name, () => assert.throws(() => codec.fromConfig({}, meta).decode(stream), { message }));
  }
});
