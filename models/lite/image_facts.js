// Worker thread of the lite model runtime: decodes JPEG frames, measures simple image
// statistics and runs the COCO object detector on them. Messages in: {id, images: [bytes],
// detect_frames}; out: {id, facts} or {id, error, status}. The first message out is {ready: true}.
"use strict";

const { parentPort, workerData } = require("worker_threads");
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const jpeg = require("jpeg-js");

let tf = null;
let human = null;

async function load_detector() {
  tf = require("@tensorflow/tfjs-core");
  const modules = path.join(__dirname, "node_modules");
  // The package's export map hides its Node WASM build; load it by path.
  const Human = require(path.join(modules, "@vladmandic", "human", "dist", "human.node-wasm.js"));
  // Without tfjs-node there is no file:// loader; read model.json and its weights from disk.
  tf.io.registerLoadRouter((url) => {
    const u = Array.isArray(url) ? url[0] : url;
    if (typeof u !== "string" || !u.startsWith("file://")) return null;
    const file = u.slice("file://".length);
    return {
      load: async () => {
        const json = JSON.parse(fs.readFileSync(file, "utf8"));
        return tf.io.getModelArtifactsForJSON(json, async (manifest) => {
          const specs = [];
          const buffers = [];
          for (const group of manifest) {
            for (const p of group.paths) {
              const b = fs.readFileSync(path.join(path.dirname(file), p));
              buffers.push(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength));
            }
            specs.push(...group.weights);
          }
          return [specs, tf.io.concatenateArrayBuffers(buffers)];
        });
      },
    };
  });
  human = new Human.Human({
    backend: "wasm",
    wasmPath: `${path.join(modules, "@tensorflow", "tfjs-backend-wasm", "dist")}/`,
    modelBasePath: `file://${path.join(modules, "@vladmandic", "human", "models")}/`,
    cacheSensitivity: 0, // otherwise similar frames return the previous frame's result
    debug: false,
    face: { enabled: false },
    body: { enabled: false },
    hand: { enabled: false },
    gesture: { enabled: false },
    segmentation: { enabled: false },
    object: { enabled: true, minConfidence: 0.3, maxDetected: 10 },
  });
  await human.load();
  await human.warmup();
}

function colour_name(r, g, b) {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const v = max / 255;
  const s = max === 0 ? 0 : (max - min) / max;
  if (v < 0.18) return "black";
  if (s < 0.18) return v > 0.82 ? "white" : "grey";
  let h;
  if (max === r) h = ((g - b) / (max - min)) % 6;
  else if (max === g) h = (b - r) / (max - min) + 2;
  else h = (r - g) / (max - min) + 4;
  h = (h * 60 + 360) % 360;
  if (h < 15 || h >= 340) return v < 0.55 ? "brown" : "red";
  if (h < 40) return v < 0.6 ? "brown" : "orange";
  if (h < 70) return "yellow";
  if (h < 165) return "green";
  if (h < 255) return "blue";
  if (h < 290) return "purple";
  return "pink";
}

const GRID = 24;

function statistics(img) {
  const { width, height, data } = img;
  const grey = new Array(GRID * GRID);
  const counts = {};
  let sum_v = 0;
  let sky_cells = 0;
  const bins = new Map();
  for (let gy = 0; gy < GRID; gy++) {
    for (let gx = 0; gx < GRID; gx++) {
      const x = Math.min(width - 1, Math.floor(((gx + 0.5) * width) / GRID));
      const y = Math.min(height - 1, Math.floor(((gy + 0.5) * height) / GRID));
      const i = (y * width + x) * 3;
      const r = data[i], g = data[i + 1], b = data[i + 2];
      const name = colour_name(r, g, b);
      counts[name] = (counts[name] || 0) + 1;
      const v = (0.299 * r + 0.587 * g + 0.114 * b) / 255;
      grey[gy * GRID + gx] = v;
      sum_v += v;
      if (gy < GRID / 3 && (name === "blue" || name === "white" || (name === "grey" && v > 0.6))) sky_cells++;
      const bin = ((r >> 5) << 6) | ((g >> 5) << 3) | (b >> 5);
      bins.set(bin, (bins.get(bin) || 0) + 1);
    }
  }
  const cells = GRID * GRID;
  const colours = Object.entries(counts).sort((a, b) => b[1] - a[1])
    .filter(([, n]) => n >= cells * 0.12).map(([c]) => c).slice(0, 3);
  const top_bins = [...bins.values()].sort((a, b) => b - a).slice(0, 3).reduce((a, b) => a + b, 0);
  return {
    brightness: sum_v / cells,
    colours,
    sky: sky_cells / (cells / 3) > 0.55,
    flat: top_bins / cells > 0.85, // few distinct colours: drawn graphics rather than a filmed scene
    grey,
  };
}

const detection_cache = new Map(); // image digest -> labels; frames repeat across requests

async function detect(buffer, img) {
  if (!human) return [];
  const key = crypto.createHash("sha256").update(buffer).digest("hex");
  if (detection_cache.has(key)) return detection_cache.get(key);
  const tensor = tf.tensor3d(img.data, [img.height, img.width, 3], "int32");
  let labels;
  try {
    const result = await human.detect(tensor);
    labels = result.object.map((o) => o.label);
  } finally {
    tensor.dispose();
  }
  if (detection_cache.size > 1000) detection_cache.clear();
  detection_cache.set(key, labels);
  return labels;
}

// Detection is the slow part: it runs on up to `limit` frames spread over the request.
function frames_to_detect(n, limit) {
  const chosen = new Set();
  const k = Math.min(limit, n);
  if (k <= 0) return chosen;
  if (k === 1) chosen.add(Math.floor(n / 2));
  else for (let j = 0; j < k; j++) chosen.add(Math.round((j * (n - 1)) / (k - 1)));
  return chosen;
}

async function facts_of(images, limit) {
  const chosen = frames_to_detect(images.length, limit);
  const facts = [];
  for (let i = 0; i < images.length; i++) {
    const buffer = Buffer.from(images[i]);
    let img;
    try {
      img = jpeg.decode(buffer, { useTArray: true, formatAsRGBA: false, maxMemoryUsageInMB: 512,
        maxResolutionInMP: workerData.max_megapixels || 40 });
    } catch (e) {
      const too_large = /limit exceeded/i.test(String(e && e.message));
      throw Object.assign(new Error(too_large ? `image ${i} is too large (${e.message})` : `image ${i} is not a JPEG file: ${e.message}`),
        { status: 400 });
    }
    const stats = statistics(img);
    stats.labels = chosen.has(i) ? await detect(buffer, img) : [];
    facts.push(stats);
  }
  for (let i = 0; i < facts.length; i++) {
    let diff = 0;
    if (i > 0) {
      for (let k = 0; k < facts[i].grey.length; k++) diff += Math.abs(facts[i].grey[k] - facts[i - 1].grey[k]);
      diff /= facts[i].grey.length;
    }
    facts[i].change = diff;
  }
  for (const f of facts) delete f.grey;
  return facts;
}

console.warn = () => {}; // duplicate kernel registration notices
(async () => {
  if (workerData.detect) await load_detector();
  parentPort.on("message", async (m) => {
    try {
      parentPort.postMessage({ id: m.id, facts: await facts_of(m.images, m.detect_frames) });
    } catch (e) {
      // Bad input is the client's fault (400) and needs no trace; anything else is ours.
      parentPort.postMessage(e && e.status ? { id: m.id, error: e.message, status: e.status }
        : { id: m.id, error: String(e && e.stack || e) });
    }
  });
  parentPort.postMessage({ ready: true });
})().catch((e) => parentPort.postMessage({ ready: false, error: String(e && e.stack || e) }));
