// The mask viewer (viewer.html): a stream is decoded once into its label
// raster, and every frame draws only what the canvas shows, sampling that
// raster at the view's scale and taking each pixel's colour from a palette
// looked up once per run of equal labels. The label under the pointer and
// its area come from the raster and the labels' summaries; nothing is
// computed per pixel of the whole mask after decoding.
import { decode, info, summaries } from "./rundle.js";

const canvas = document.getElementById("canvas");
const stage = document.getElementById("stage");
const statusLine = document.getElementById("status");
const hoverBox = document.getElementById("hover");
const fieldsTable = document.getElementById("fields");
const labelsTable = document.getElementById("labels");
const context = canvas.getContext("2d");

// The open mask and how it is shown: screen pixel (px, py) of the canvas
// shows mask pixel (column, row) = floor((x0 + px / scale, y0 + py / scale)).
const state = {
  mask: null, // {shape, dtype, data} from decode
  labels: [], // summaries, ascending by label
  byLabel: new Map(), // label -> index in labels
  fields: null,
  name: "",
  scale: 1,
  x0: 0,
  y0: 0,
  selected: null, // a label, or null
  lastHoverMs: null,
};

// A label's colour, as RGBA packed little-endian for a Uint32Array over
// ImageData: 0 is transparent; any other label takes three bytes of a
// 32-bit mix of its bit pattern (the two halves of 64-bit patterns XORed),
// each mapped into 64..255 so that no label is as dark as the background.
// With a label selected, every other label is drawn at a quarter of its
// brightness.
function mixed(bits) {
  let h = Math.imul(bits >>> 0, 0x9e3779b1) >>> 0;
  h ^= h >>> 15;
  h = Math.imul(h, 0x85ebca77) >>> 0;
  h ^= h >>> 13;
  return h >>> 0;
}

function labelBits(label) {
  if (typeof label === "bigint") {
    const pattern = BigInt.asUintN(64, label);
    return Number((pattern ^ (pattern >> 32n)) & 0xffffffffn);
  }
  return label >>> 0;
}

function colourOf(label, dimmed = false) {
  if (label === 0 || label === 0n) return 0;
  const h = mixed(labelBits(label));
  let [red, green, blue] = [h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff].map((byte) => 64 + (byte % 192));
  if (dimmed) [red, green, blue] = [red >> 2, green >> 2, blue >> 2];
  return ((255 << 24) | (blue << 16) | (green << 8) | red) >>> 0;
}

// The colour of every value of a one- or two-byte label type, by bit
// pattern; wider types are looked up in a cache filled as labels are met.
function palette() {
  const { dtype, data } = state.mask;
  const selected = state.selected;
  const paint = (label) => colourOf(label, selected !== null && label !== selected);
  if (data.BYTES_PER_ELEMENT <= 2) {
    const size = 1 << (8 * data.BYTES_PER_ELEMENT);
    const table = new Uint32Array(size);
    const signed = dtype.startsWith("int");
    for (let bits = 0; bits < size; bits += 1) {
      table[bits] = paint(signed && bits >= size / 2 ? bits - size : bits);
    }
    const mask = size - 1;
    return (value) => table[value & mask];
  }
  const cache = new Map();
  return (value) => {
    let colour = cache.get(value);
    if (colour === undefined) {
      colour = paint(value);
      cache.set(value, colour);
    }
    return colour;
  };
}

let colours = null;
let framePending = false;

function requestDraw() {
  if (!framePending) {
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      draw();
    });
  }
}

function draw() {
  const width = canvas.width;
  const height = canvas.height;
  if (!state.mask || width === 0 || height === 0) {
    context.clearRect(0, 0, width, height);
    return;
  }
  const [rows, columns] = state.mask.shape;
  const data = state.mask.data;
  const image = context.createImageData(width, height);
  const pixels = new Uint32Array(image.data.buffer);
  // The mask column under each canvas column, or -1 outside the mask.
  const columnAt = new Int32Array(width);
  for (let px = 0; px < width; px += 1) {
    const column = Math.floor(state.x0 + (px + 0.5) / state.scale);
    columnAt[px] = column >= 0 && column < columns ? column : -1;
  }
  for (let py = 0; py < height; py += 1) {
    const row = Math.floor(state.y0 + (py + 0.5) / state.scale);
    if (row < 0 || row >= rows) continue;
    const rowStart = row * columns;
    const lineStart = py * width;
    let last;
    let colour = 0;
    for (let px = 0; px < width; px += 1) {
      const column = columnAt[px];
      if (column < 0) continue;
      const value = data[rowStart + column];
      if (value !== last) {
        last = value;
        colour = colours(value);
      }
      pixels[lineStart + px] = colour;
    }
  }
  context.putImageData(image, 0, 0);
}

function resize() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(stage.clientWidth * ratio);
  const height = Math.round(stage.clientHeight * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    requestDraw();
  }
}

// Shows mask pixel (x0, y0) at the canvas's top left, `scale` canvas
// pixels per mask pixel.
function setView(scale, x0, y0) {
  state.scale = Math.min(Math.max(scale, 1e-3), 256);
  state.x0 = x0;
  state.y0 = y0;
  requestDraw();
}

function fit() {
  if (!state.mask) return;
  const [rows, columns] = state.mask.shape;
  const scale = Math.min(canvas.width / Math.max(columns, 1), canvas.height / Math.max(rows, 1));
  setView(scale, (columns - canvas.width / scale) / 2, (rows - canvas.height / scale) / 2);
}

// The mask pixel under a pointer event: {row, column} or null outside.
function pixelAt(event) {
  if (!state.mask) return null;
  const bounds = canvas.getBoundingClientRect();
  const ratio = canvas.width / bounds.width;
  const column = Math.floor(state.x0 + ((event.clientX - bounds.left) * ratio) / state.scale);
  const row = Math.floor(state.y0 + ((event.clientY - bounds.top) * ratio) / state.scale);
  const [rows, columns] = state.mask.shape;
  return row >= 0 && row < rows && column >= 0 && column < columns ? { row, column } : null;
}

function labelAt(pixel) {
  return state.mask.data[pixel.row * state.mask.shape[1] + pixel.column];
}

function showHover(event) {
  const pixel = pixelAt(event);
  if (!pixel) {
    hoverBox.textContent = "–";
  } else {
    const label = labelAt(pixel);
    const summary = state.labels[state.byLabel.get(label)];
    hoverBox.textContent = `row ${pixel.row}, column ${pixel.column}\nlabel ${label} · area ${summary.area.toLocaleString("en-US")} px`;
    hoverBox.style.whiteSpace = "pre";
  }
  state.lastHoverMs = performance.now() - event.timeStamp;
}

function select(label, { centre = false } = {}) {
  state.selected = state.selected === label ? null : label;
  colours = palette();
  for (const row of labelsTable.querySelectorAll("tr.selected")) row.classList.remove("selected");
  if (state.selected !== null) {
    const row = labelsTable.querySelector(`tr[data-index="${state.byLabel.get(label)}"]`);
    row.classList.add("selected");
    row.scrollIntoView({ block: "nearest" });
    if (centre) {
      const { x, y, w, h } = state.labels[state.byLabel.get(label)].box;
      const scale = Math.min(32, (0.5 * canvas.width) / w, (0.5 * canvas.height) / h);
      setView(scale, x + w / 2 - canvas.width / scale / 2, y + h / 2 - canvas.height / scale / 2);
    }
  }
  requestDraw();
}

function swatch(label) {
  const colour = colourOf(label);
  const cell = document.createElement("span");
  cell.className = "swatch";
  cell.style.background = colour === 0 ? "transparent"
    : `rgb(${colour & 0xff}, ${(colour >>> 8) & 0xff}, ${(colour >>> 16) & 0xff})`;
  return cell;
}

function fillTables(size) {
  const fields = { file: state.name, bytes: size.toLocaleString("en-US"), ...state.fields };
  fields.shape = state.fields.shape.join(" × ");
  fieldsTable.replaceChildren(...Object.entries(fields).map(([name, value]) => {
    const row = fieldsTable.insertRow();
    row.insertCell().textContent = name;
    row.insertCell().textContent = String(value);
    return row;
  }));
  const head = document.createElement("tr");
  for (const title of ["label", "area", "box x, y, w, h"]) {
    head.appendChild(document.createElement("th")).textContent = title;
  }
  const rows = state.labels.map(({ label, area, box }, index) => {
    const row = document.createElement("tr");
    row.dataset.index = index;
    const name = row.insertCell();
    name.append(swatch(label), String(label));
    row.insertCell().textContent = area.toLocaleString("en-US");
    row.insertCell().textContent = `${box.x}, ${box.y}, ${box.w}, ${box.h}`;
    return row;
  });
  labelsTable.replaceChildren(head, ...rows);
}

// The largest mask the viewer decodes, in pixels (?maxPixels= changes it):
// a stream of a few bytes can ask for gigabytes, and a page that takes
// them holds them until it is closed.
const MAX_PIXELS = 2 ** 28;
const maxPixels = pixelLimitOf(new URLSearchParams(location.search).get("maxPixels"));

function pixelLimitOf(given) {
  const limit = given === null ? MAX_PIXELS : Number(given);
  return Number.isSafeInteger(limit) && limit >= 0 ? limit : MAX_PIXELS;
}

// Decodes the stream and shows it; a broken stream leaves the viewer as it
// was and shows the decoder's message.
function open(bytes, name) {
  const stream = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  try {
    const started = performance.now();
    const fields = info(stream);
    const mask = decode(stream, { maxPixels });
    const found = summaries(stream, { maxPixels });
    Object.assign(state, { mask, fields, labels: found, name, selected: null });
    state.byLabel = new Map(found.map(({ label }, index) => [label, index]));
    colours = palette();
    fillTables(stream.length);
    document.getElementById("hint").hidden = true;
    resize();
    fit();
    const [rows, columns] = mask.shape;
    setStatus(`${name}: ${rows} × ${columns} ${mask.dtype}, ${found.length} labels, ` +
      `decoded in ${Math.round(performance.now() - started)} ms`);
  } catch (error) {
    setStatus(`${name}: ${error.message}`, true);
  }
}

function setStatus(text, isError = false) {
  statusLine.textContent = text;
  statusLine.title = text;
  statusLine.classList.toggle("error", isError);
}

async function openFile(file) {
  open(new Uint8Array(await file.arrayBuffer()), file.name);
}

async function openUrl(url) {
  setStatus(`loading ${url} …`);
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    open(new Uint8Array(await response.arrayBuffer()), decodeURIComponent(url.split("/").pop()));
  } catch (error) {
    setStatus(`${url}: ${error.message}`, true);
  }
}

// Zoom about a canvas point by `factor`.
function zoom(factor, px, py) {
  const scale = Math.min(Math.max(state.scale * factor, 1e-3), 256);
  setView(scale, state.x0 + px / state.scale - px / scale, state.y0 + py / state.scale - py / scale);
}

function canvasPoint(event) {
  const bounds = canvas.getBoundingClientRect();
  const ratio = canvas.width / bounds.width;
  return [(event.clientX - bounds.left) * ratio, (event.clientY - bounds.top) * ratio];
}

let drag = null;
canvas.addEventListener("pointerdown", (event) => {
  drag = { x: event.clientX, y: event.clientY, x0: state.x0, y0: state.y0, moved: false };
  canvas.setPointerCapture(event.pointerId);
});
canvas.addEventListener("pointermove", (event) => {
  if (drag) {
    const ratio = canvas.width / canvas.getBoundingClientRect().width;
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true;
    if (drag.moved) setView(state.scale, drag.x0 - (dx * ratio) / state.scale, drag.y0 - (dy * ratio) / state.scale);
  }
  if (state.mask) showHover(event);
});
canvas.addEventListener("pointerup", (event) => {
  const clicked = drag && !drag.moved;
  drag = null;
  const pixel = clicked ? pixelAt(event) : null;
  if (pixel) select(labelAt(pixel));
});
canvas.addEventListener("wheel", (event) => {
  event.preventDefault();
  const [px, py] = canvasPoint(event);
  zoom(Math.pow(1.0015, -event.deltaY), px, py);
}, { passive: false });
labelsTable.addEventListener("click", (event) => {
  const row = event.target.closest("tr[data-index]");
  if (row) select(state.labels[Number(row.dataset.index)].label, { centre: true });
});
window.addEventListener("keydown", (event) => {
  if (event.target instanceof HTMLInputElement) return;
  const middle = [canvas.width / 2, canvas.height / 2];
  if (event.key === "+" || event.key === "=") zoom(1.5, ...middle);
  else if (event.key === "-") zoom(1 / 1.5, ...middle);
  else if (event.key === "0") fit();
});
document.getElementById("fit").addEventListener("click", fit);
document.getElementById("picker").addEventListener("change", (event) => {
  if (event.target.files.length) openFile(event.target.files[0]);
});
for (const name of ["dragenter", "dragover"]) {
  stage.addEventListener(name, (event) => {
    event.preventDefault();
    stage.classList.add("dragging");
  });
}
stage.addEventListener("dragleave", () => stage.classList.remove("dragging"));
stage.addEventListener("drop", (event) => {
  event.preventDefault();
  stage.classList.remove("dragging");
  if (event.dataTransfer.files.length) openFile(event.dataTransfer.files[0]);
});
new ResizeObserver(resize).observe(stage);
resize();

// For scripts and tests: the state, the view and the colours.
window.viewer = { state, open, setView, fit, colourOf, draw };

const url = new URLSearchParams(location.search).get("url");
if (url) openUrl(url);
