// rundle's decoder in the browser and in Node: an ES module over
// rundle.wasm (core/'s decoder compiled to WebAssembly by scripts/wasm.sh),
// loaded from beside this file when the module is imported.
//
//   import { decode, info, labels, areas, summaries, codec } from "./rundle.js";
//   const { shape, dtype, data } = decode(bytes, { rows: [0, 100], maxPixels: 1e8 });
//
// Every function takes the stream as a Uint8Array, an ArrayBuffer or any
// view of one, and refuses a broken stream with an Error whose message is
// the one pyrundle's ValueError has for it (a mask above maxPixels too);
// memory that cannot be had is a RangeError. Wrong arguments are a
// TypeError or RangeError naming the argument.

// The label type codes of a stream's header (core/format/label_type.h):
// dtype names as NumPy writes them, and the typed array holding them.
const DTYPES = [null, "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "bool"];
const TYPED_ARRAYS = {
  uint8: Uint8Array, uint16: Uint16Array, uint32: Uint32Array, uint64: BigUint64Array,
  int8: Int8Array, int16: Int16Array, int32: Int32Array, int64: BigInt64Array, bool: Uint8Array,
};

const DONE = 0;
const OUT_OF_MEMORY = 2;
// The words rundle_info fills, in its order (web/wasm/exports.cpp).
const INFO_FIELDS = 9;
const SCRATCH_BYTES = 64;
const SUMMARY_WORDS = 6;
// WebAssembly memory only grows: once a call has left the instance holding
// more than this, the next call gets a new instance, so one large mask does
// not keep its memory (or the holes it leaves) for the page's lifetime.
const KEPT_MEMORY_BYTES = 256 * 1024 * 1024;
// The largest stream a 32-bit module can copy in (its sizes are 32-bit).
const LARGEST_STREAM_BYTES = 2 ** 32 - 1;

async function wasmBytes(url) {
  if (url.protocol === "file:" && typeof process !== "undefined" && process.versions?.node) {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) {
    throw new Error(`cannot load ${url}: ${response.status} ${response.statusText}`);
  }
  return response.arrayBuffer();
}

class Aborted extends Error {}

const imports = {
  env: { emscripten_notify_memory_growth() {} },
  wasi_snapshot_preview1: {
    proc_exit(code) {
      throw new Aborted(`rundle.wasm aborted (exit code ${code})`);
    },
  },
};

const compiled = await WebAssembly.compile(await wasmBytes(new URL("rundle.wasm", import.meta.url)));
let wasm;
let scratch;

// A new instance of the compiled module: at load, and after a trap, which
// may have left the old instance's memory in any state (no test stream
// makes one; a caller would get an Error and the next call a new instance).
function instantiate() {
  wasm = new WebAssembly.Instance(compiled, imports).exports;
  wasm._initialize();
  scratch = wasm.rundle_allocate(SCRATCH_BYTES);
}
instantiate();

function typeName(value) {
  if (value === null) return "null";
  if (typeof value !== "object") return typeof value;
  return value.constructor?.name ?? "object";
}

// The stream's bytes as a Uint8Array over the caller's memory.
function streamBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (typeof SharedArrayBuffer !== "undefined" && bytes instanceof SharedArrayBuffer) {
    return new Uint8Array(bytes);
  }
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError(`bytes must be a Uint8Array, an ArrayBuffer or a view of one, got ${typeName(bytes)}`);
}

// The options object of a call, refusing names the call does not take (a
// misspelt maxPixels would otherwise decode without a limit).
function options(given, names, call) {
  if (given === undefined) return {};
  if (given === null || typeof given !== "object" || Array.isArray(given)) {
    throw new TypeError(`the options of ${call} must be an object, got ${typeName(given)}`);
  }
  const unknown = Object.keys(given).filter((name) => !names.includes(name));
  if (unknown.length) {
    throw new TypeError(`${call} takes no option ${unknown.join(", ")} (it takes ${names.join(", ")})`);
  }
  return given;
}

// maxPixels as the 64-bit limit's low and high words (null: no limit).
// A limit past 64 bits is no limit below it, as in pyrundle.
function pixelLimit(maxPixels) {
  if (maxPixels === undefined || maxPixels === null) return null;
  let limit;
  if (typeof maxPixels === "bigint") {
    limit = maxPixels;
  } else if (typeof maxPixels === "number" && Number.isInteger(maxPixels)) {
    limit = BigInt(maxPixels);
  } else {
    throw new TypeError(`maxPixels must be an integer or null, got ${typeName(maxPixels)} ${String(maxPixels)}`);
  }
  if (limit < 0n) {
    throw new RangeError(`maxPixels must be at least 0, got ${limit}`);
  }
  if (limit >= 1n << 64n) limit = (1n << 64n) - 1n;
  return [Number(limit & 0xffffffffn), Number(limit >> 32n)];
}

// rows as [start, stop], each an integer (negative counts from the end)
// or null, clipped to the mask as a slice's bounds are.
function rowBounds(rows) {
  if (!Array.isArray(rows) || rows.length !== 2) {
    throw new TypeError(`rows must be [start, stop], got ${typeName(rows)} ${String(rows)}`);
  }
  return rows.map((bound, end) => {
    if (bound === null || bound === undefined) return end === 0 ? 0 : Infinity;
    if (typeof bound === "bigint") return Number(bound);
    if (typeof bound !== "number" || !Number.isInteger(bound)) {
      throw new TypeError(`rows must hold integers or null, got ${typeName(bound)} ${String(bound)}`);
    }
    return bound;
  });
}

// [start, stop) clipped to `height` rows as a slice's bounds are.
function clippedRows(start, stop, height) {
  const clip = (bound) => Math.min(Math.max(bound < 0 ? bound + height : bound, 0), height);
  const first = clip(start);
  return [first, Math.max(first, clip(stop))];
}

// Runs `call(exports, streamPointer, streamSize)` with the stream copied
// into the module's memory, then turns its status into a result or an
// Error; the copy is released either way.
function withStream(bytes, call) {
  const stream = streamBytes(bytes);
  // Read once: the size allocated is the size copied and the size decoded.
  const size = stream.length;
  if (size > LARGEST_STREAM_BYTES) {
    throw new RangeError(`bytes must hold at most ${LARGEST_STREAM_BYTES} bytes, got ${size}`);
  }
  if (wasm.memory.buffer.byteLength > KEPT_MEMORY_BYTES) instantiate();
  const module = wasm;
  const pointer = module.rundle_allocate(size);
  if (pointer === 0) throw new RangeError(`not enough memory for a stream of ${size} bytes`);
  try {
    new Uint8Array(module.memory.buffer, pointer, size).set(stream.subarray(0, size));
    return call(module, pointer, size);
  } catch (error) {
    if (error instanceof WebAssembly.RuntimeError || error instanceof Aborted) {
      instantiate();
      throw new Error(`rundle.wasm failed: ${error.message}`);
    }
    throw error;
  } finally {
    if (module === wasm) module.rundle_release(pointer);
  }
}

function check(module, status) {
  if (status === DONE) return;
  const view = new Uint8Array(module.memory.buffer);
  const start = module.rundle_error_message();
  const message = new TextDecoder().decode(view.subarray(start, view.indexOf(0, start)));
  throw status === OUT_OF_MEMORY ? new RangeError(message) : new Error(message);
}

function words(module, pointer, count) {
  return new Uint32Array(module.memory.buffer, pointer, count);
}

function headerFields(module, pointer, size) {
  check(module, module.rundle_info(pointer, size, scratch));
  const [version, labelType, height, width, symbolBits, countBits, lineCountBits, symbols, interval] =
    words(module, scratch, INFO_FIELDS);
  return {
    symbol_bit_width: symbolBits,
    count_bit_width: countBits,
    unique_symbols_count: symbols,
    line_count_bit_width: lineCountBits,
    shape: [height, width],
    version,
    dtype: DTYPES[labelType],
    key_row_interval: interval,
  };
}

/**
 * The stream's header after the acceptance checks of its version (the
 * checksum is not checked), with pyrundle.info_buffer's fields:
 * symbol_bit_width, count_bit_width, unique_symbols_count,
 * line_count_bit_width, shape ([height, width]), version, dtype and
 * key_row_interval (0: none).
 */
export function info(bytes) {
  return withStream(bytes, headerFields);
}

// `out` when it can take `count` labels of `dtype`: a typed array of the
// type decode would give, of exactly that length.
function checkedOut(out, dtype, count) {
  if (!(out instanceof TYPED_ARRAYS[dtype])) {
    throw new TypeError(`out must be a ${TYPED_ARRAYS[dtype].name} for ${dtype} labels, got ${typeName(out)}`);
  }
  if (out.length !== count) {
    throw new RangeError(`out must hold ${count} labels, got ${out.length}`);
  }
  return out;
}

/**
 * Decodes a stream into `{shape: [rows, width], dtype, data}`, `data` a
 * new typed array of the stream's label type (Uint8Array for uint8 and
 * bool, Int8Array, ..., BigUint64Array, BigInt64Array) in row-major order,
 * or `out` when given: a typed array of that type and exactly as many
 * labels, which a caller decoding many streams of one size reuses (a new
 * array's memory costs more than the decoding on some systems).
 * `rows: [start, stop]` decodes only those rows (clipped as a slice with
 * step 1; null for an open end), reading no record past them; `maxPixels`
 * refuses a stream whose header asks for a larger mask before any memory
 * is taken for it: set it for streams from outside.
 */
export function decode(bytes, given) {
  const { rows = null, maxPixels = null, out = null } = options(given, ["rows", "maxPixels", "out"], "decode");
  const limit = pixelLimit(maxPixels);
  const [start, stop] = rows === null || rows === undefined ? [0, Infinity] : rowBounds(rows);
  return withStream(bytes, (module, pointer, size) => {
    const fields = headerFields(module, pointer, size);
    const { dtype } = fields;
    if (out !== null && out !== undefined) {
      const [height, width] = fields.shape;
      const [first, last] = clippedRows(start, stop, height);
      checkedOut(out, dtype, (last - first) * width);
    }
    const rasterAt = scratch;
    const rowsAt = scratch + 4;
    const status = module.rundle_decode(pointer, size, rows === null || rows === undefined ? 1 : 0,
      start, stop, limit ? 1 : 0, limit ? limit[0] : 0, limit ? limit[1] : 0, rasterAt, rowsAt);
    check(module, status);
    const [raster, first, last] = words(module, scratch, 3);
    const width = fields.shape[1];
    const count = (last - first) * width;
    try {
      const decoded = new TYPED_ARRAYS[dtype](module.memory.buffer, raster, count);
      if (out === null || out === undefined) {
        return { shape: [last - first, width], dtype, data: decoded.slice() };
      }
      checkedOut(out, dtype, count).set(decoded);
      return { shape: [last - first, width], dtype, data: out };
    } finally {
      module.rundle_release(raster);
    }
  });
}

// A stored bit pattern as the label's value: signed types are two's
// complement of their width; 64-bit labels are BigInts, others Numbers.
function labelValue(bits, dtype) {
  const width = 8 * TYPED_ARRAYS[dtype].BYTES_PER_ELEMENT;
  const negative = dtype.startsWith("int") && (bits >> BigInt(width - 1)) & 1n;
  const value = negative ? bits - (1n << BigInt(width)) : bits;
  return width === 64 ? value : Number(value);
}

// Items ascending by bit pattern, put in order of value: a signed type's
// negative labels (its highest patterns) first.
function inValueOrder(items) {
  return [...items.filter((item) => item.label < 0), ...items.filter((item) => item.label >= 0)];
}

/**
 * The stream's labels, ascending by value, from its header and symbol
 * table only (no pixel is decoded): Numbers, or BigInts for 64-bit types.
 */
export function labels(bytes) {
  return withStream(bytes, (module, pointer, size) => {
    const { dtype } = headerFields(module, pointer, size);
    check(module, module.rundle_labels(pointer, size, scratch, scratch + 4));
    const [block, count] = words(module, scratch, 2);
    try {
      const patterns = new BigUint64Array(module.memory.buffer, block, count);
      return inValueOrder(Array.from(patterns, (bits) => ({ label: labelValue(bits, dtype) })))
        .map((item) => item.label);
    } finally {
      module.rundle_release(block);
    }
  });
}

function count(value) {
  return value <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(value) : value;
}

/**
 * Every label with pixels, ascending by value, as `{label, area, box: {x,
 * y, w, h}}` (the box's left column, top row, width and height), from one
 * pass over the runs; the raster is never built. `maxPixels` as in decode.
 * Areas are Numbers (BigInts past 2^53).
 */
export function summaries(bytes, given) {
  const { maxPixels = null } = options(given, ["maxPixels"], "summaries");
  const limit = pixelLimit(maxPixels);
  return withStream(bytes, (module, pointer, size) => {
    const { dtype } = headerFields(module, pointer, size);
    check(module, module.rundle_summaries(pointer, size, limit ? 1 : 0, limit ? limit[0] : 0,
      limit ? limit[1] : 0, scratch, scratch + 4));
    const [block, found] = words(module, scratch, 2);
    try {
      const values = new BigUint64Array(module.memory.buffer, block, found * SUMMARY_WORDS);
      const items = [];
      for (let at = 0; at < values.length; at += SUMMARY_WORDS) {
        items.push({
          label: labelValue(values[at], dtype),
          area: count(values[at + 1]),
          box: { x: Number(values[at + 2]), y: Number(values[at + 3]),
                 w: Number(values[at + 4]), h: Number(values[at + 5]) },
        });
      }
      return inValueOrder(items);
    } finally {
      module.rundle_release(block);
    }
  });
}

/** `Map(label -> pixel count)` of every label with pixels; see summaries. */
export function areas(bytes, given) {
  const { maxPixels = null } = options(given, ["maxPixels"], "areas");
  return new Map(summaries(bytes, { maxPixels }).map(({ label, area }) => [label, area]));
}

// Zarr chunks. Our Python codecs write a chunk of any dimensions as a mask
// whose width is its last dimension longer than 1 and whose rows are all
// the others (pyrundle.chunks); one-byte chunks in version-1 streams
// decode as uint8 bytes, which int8 and bool arrays take as their own.
const ONE_BYTE_TYPES = new Set(["uint8", "int8", "bool"]);

function chunkData(mask, dataType) {
  if (dataType === undefined || dataType === null || dataType === mask.dtype) return mask.data;
  if (ONE_BYTE_TYPES.has(dataType) && ONE_BYTE_TYPES.has(mask.dtype)) {
    const { buffer, byteOffset, length } = mask.data;
    return new TYPED_ARRAYS[dataType](buffer, byteOffset, length);
  }
  throw new Error(`the stored chunk holds ${mask.dtype} labels, not the array's ${dataType}`);
}

// NumPy's names for the array types Zarr metadata gives ("|u1", "<u2",
// "uint16", "bool", "|b1"): little-endian or one-byte types only, as the
// typed arrays hold them.
function dataTypeName(dataType) {
  if (dataType === undefined || dataType === null) return null;
  if (typeof dataType === "string") {
    if (dataType in TYPED_ARRAYS) return dataType;
    const typestr = /^([|<])([uib])([1248])$/.exec(dataType);
    if (typestr && (typestr[1] === "<" || typestr[3] === "1")) {
      const name = typestr[2] === "b" ? (typestr[3] === "1" ? "bool" : null)
        : `${typestr[2] === "u" ? "uint" : "int"}${8 * Number(typestr[3])}`;
      if (name !== null) return name;
    }
  }
  throw new TypeError(`meta's data type must be a label type such as "uint16" or "<u2", got ${JSON.stringify(dataType)}`);
}

// The chunk's shape from Zarr metadata: non-negative integers, or null.
function chunkShape(shape) {
  if (shape === undefined || shape === null) return null;
  if (!Array.isArray(shape) || !shape.every((extent) => Number.isSafeInteger(extent) && extent >= 0)) {
    throw new TypeError(`meta's chunk shape must be an array of non-negative integers, got ${JSON.stringify(shape)}`);
  }
  return shape;
}

function cOrderStrides(shape) {
  const stride = new Array(shape.length);
  let step = 1;
  for (let axis = shape.length - 1; axis >= 0; axis -= 1) {
    stride[axis] = step;
    step *= shape[axis];
  }
  return stride;
}

// The keys each form of configuration may hold (see codec below).
const CONFIGURATION_KEYS = { name: ["name", "configuration"], id: ["id", "version"], bare: ["version"] };

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function checkedConfiguration(config) {
  const given = config ?? {};
  const form = isPlainObject(given) ? ("name" in given ? "name" : "id" in given ? "id" : "bare") : null;
  const configuration = form === "name" ? (given.configuration ?? {}) : given;
  const fits = form !== null && (form === "bare" || given[form] === "rundle") &&
    Object.keys(given).every((key) => CONFIGURATION_KEYS[form].includes(key)) &&
    isPlainObject(configuration) && Object.keys(configuration).every((key) => key === "version" ||
      (form !== "name" && CONFIGURATION_KEYS[form].includes(key)));
  if (!fits) throw new Error(`not a rundle codec configuration: ${JSON.stringify(given)}`);
  const version = configuration.version ?? null;
  if (version !== null && ![1, 2, 3].includes(version)) {
    throw new RangeError(`version must be 1, 2 or 3 (or null), got ${version}`);
  }
  return { version };
}

/**
 * The "rundle" codec for Zarr readers in JavaScript, decoding only.
 *
 * Zarr format 3 (an array-to-bytes codec in place of "bytes"), as
 * pyrundle.zarr_codec.RundleCodec writes it in zarr.json:
 *   {"name": "rundle"} or {"name": "rundle", "configuration": {"version": 3}}
 * Zarr format 2 / numcodecs, as pyrundle.numcodecs_codec.Rundle writes it in
 * .zarray's "compressor" or "filters":
 *   {"id": "rundle"} or {"id": "rundle", "version": 3}
 * The version says which streams the writer makes; any stream decodes.
 *
 * `codec.fromConfig(config, meta)` takes either form (or the bare
 * configuration) and the array's `meta` (`data_type` and the chunk's
 * `shape`, as a Zarr v3 reader passes them; both optional) and gives an
 * object whose `decode(bytes)` returns the chunk as `{data, shape,
 * stride}` in C order, refusing a stream of more pixels than the chunk's
 * (max_pixels, as the Python codec does) or of other labels than the
 * array's. Without a chunk shape the chunk is the mask, [rows, width].
 * `codec.decode(bytes)` is the numcodecs form: the chunk as a flat typed
 * array of the stream's label type.
 */
export const codec = {
  id: "rundle",
  kind: "array_to_bytes",
  fromConfig(config = {}, meta = {}) {
    const configuration = checkedConfiguration(config);
    const given = meta ?? {};
    if (!isPlainObject(given)) throw new TypeError(`meta must be an object, got ${typeName(given)}`);
    const shape = chunkShape(given.shape ?? given.chunk_shape);
    const dataType = dataTypeName(given.data_type ?? given.dtype);
    const pixels = shape === null ? null : shape.reduce((product, extent) => product * extent, 1);
    return {
      kind: "array_to_bytes",
      configuration,
      decode(bytes) {
        const mask = decode(bytes, { maxPixels: pixels });
        const data = chunkData(mask, dataType);
        if (shape === null) return { data, shape: mask.shape, stride: cOrderStrides(mask.shape) };
        if (data.length !== pixels) {
          throw new Error(`the stored chunk holds ${data.length} labels, not the chunk's ${pixels}`);
        }
        return { data, shape: [...shape], stride: cOrderStrides(shape) };
      },
      encode() {
        throw new Error("rundle.js decodes only; write chunks with pyrundle");
      },
    };
  },
  decode(bytes) {
    return decode(bytes).data;
  },
};
