// The monitor page's own drawing: the picture of a frame, map or mask drawn from its samples on
// a canvas (scales, colour bar, zoom, hover readout, frame picker, burst events side by side),
// the histograms, the trends of the whole run, the occupancy and the hits of the latest frame.
// The page calls pixViews.status(s) with each status answer and pixViews.lost(flag) with the
// state of the connection; everything else is fetched here.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const body = document.body;
  const N = 84480;
  const pixelOf = (slot) => (slot + 4) % N;
  const slotOf = (pixel) => (pixel + N - 4) % N;

  // The sensor's geometry the server tells (/api/geometry): the picture is columns wide and rows
  // high, and the pixel at place q (row q / columns, column q % columns) is pixel_at[q]. The
  // samples come by slot; slotAt and placeOf take them to their places and back.
  const geo = { ready: false, rows: 264, columns: 320, description: "", file: null,
                slotAt: new Int32Array(N), placeOf: new Int32Array(N) };
  async function loadGeometry() {
    for (;;) {
      try {
        const r = await fetch("/api/geometry", { cache: "no-store" });
        if (r.ok) {
          const g = await r.json();
          if (g.rows * g.columns === N && g.pixel_at.length === N) {
            for (let q = 0; q < N; ++q) { const s = slotOf(g.pixel_at[q]); geo.slotAt[q] = s; geo.placeOf[s] = q; }
            Object.assign(geo, { rows: g.rows, columns: g.columns, description: g.description, file: g.file, ready: true });
            body.dataset.geometry = g.rows + "x" + g.columns;
            $("pic-geometry").textContent = "sensor: " + g.description + (g.file ? " (" + g.file + ")" : "");
            for (const c of canvases) { c.width = geo.columns; c.height = geo.rows; }
            update();
            return;
          }
        }
      } catch (e) { /* the link state tells */ }
      await new Promise((done) => setTimeout(done, 1000));
    }
  }
  // The calibration of the gain (/api/calibration, null without one): values in electrons are the
  // values in ADC counts times electrons_per_adc, for what holds a charge: a CDS frame (a value
  // beyond the 12-bit range carries a tag, and no charge), a frame less its pedestals, the noise,
  // a noise map. A raw frame and the pedestals stay in ADC counts.
  let cal = null;
  async function loadCalibration() {
    for (;;) {
      try {
        const r = await fetch("/api/calibration", { cache: "no-store" });
        if (r.ok) {
          cal = await r.json();
          $("pv-units").hidden = !cal;
          $("pv-units").title = cal ? "electrons by " + cal.file : "";
          body.dataset.calibration = cal ? String(cal.electrons_per_adc) : "";
          return;
        }
      } catch (e) { /* the link state tells */ }
      await new Promise((done) => setTimeout(done, 1000));
    }
  }
  function perCount(what) {
    const f = view.status;
    if (view.units !== "electrons" || !cal || !f || f.kind === "mask") return 1;
    if (f.kind === "map" || what === "subtracted" || what === "noise") return cal.electrons_per_adc;
    if (what === "frame" && /_cds_/.test(f.name)) return cal.electrons_per_adc;
    return 1;
  }
  const rowOf = (slot) => Math.floor(geo.placeOf[slot] / geo.columns);
  const columnOf = (slot) => geo.placeOf[slot] % geo.columns;

  // ---- colour scales
  const ramp = [[68, 1, 84], [71, 44, 122], [59, 81, 139], [44, 113, 142], [33, 144, 141],
                [39, 173, 129], [92, 200, 99], [170, 220, 50], [253, 231, 37]];
  const diverging = [[33, 102, 172], [103, 169, 207], [209, 229, 240], [247, 247, 247],
                     [253, 219, 199], [239, 138, 98], [178, 24, 43]];
  const maskColours = [[0, 0, 0], [60, 90, 255], [60, 210, 60], [60, 220, 220], [255, 60, 60],
                       [230, 60, 230], [240, 220, 40], [255, 255, 255]];
  function lerp(stops, t) {
    if (!(t >= 0)) t = 0;
    if (t > 1) t = 1;
    const x = t * (stops.length - 1), i = Math.min(stops.length - 2, Math.floor(x)), f = x - i;
    const a = stops[i], b = stops[i + 1];
    return [a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f];
  }
  // Position 0..1 of value v on the scale.
  function scaleOf(kind, lo, hi) {
    if (kind === "log") {
      const span = Math.log1p(Math.max(0, hi - lo));
      return (v) => (span > 0 ? Math.log1p(Math.max(0, v - lo)) / span : 0);
    }
    if (kind === "diverging") {
      const m = Math.max(Math.abs(lo), Math.abs(hi)) || 1;
      return (v) => 0.5 + v / (2 * m);
    }
    return (v) => (hi > lo ? (v - lo) / (hi - lo) : 0.5);
  }
  function colourOf(kind) { return kind === "diverging" ? (t) => lerp(diverging, t) : (t) => lerp(ramp, t); }

  // The value at fraction q of the sorted finite values; integers over a modest range are
  // counted rather than sorted (a frame's samples, four times a second).
  function quantiles(values, qs) {
    let n = 0, lo = Infinity, hi = -Infinity, integers = true;
    for (let i = 0; i < values.length; ++i) {
      const x = values[i];
      if (!Number.isFinite(x)) continue;
      ++n;
      if (x < lo) lo = x;
      if (x > hi) hi = x;
      if (integers && x !== Math.floor(x)) integers = false;
    }
    if (!n) return qs.map(() => 0);
    const rank = (q) => Math.min(n - 1, Math.max(0, Math.round(q * (n - 1))));
    if (integers && hi - lo <= 1 << 17) {
      const counts = new Uint32Array(hi - lo + 1);
      for (let i = 0; i < values.length; ++i) if (Number.isFinite(values[i])) ++counts[values[i] - lo];
      return qs.map((q) => {
        let seen = 0;
        const r = rank(q);
        for (let v = 0; v < counts.length; ++v) { seen += counts[v]; if (seen > r) return lo + v; }
        return hi;
      });
    }
    const sorted = new Float64Array(n);
    for (let i = 0, j = 0; i < values.length; ++i) if (Number.isFinite(values[i])) sorted[j++] = values[i];
    sorted.sort();
    return qs.map((q) => sorted[rank(q)]);
  }
  function statsOf(values) {
    let n = 0, sum = 0, min = Infinity, max = -Infinity;
    for (let i = 0; i < values.length; ++i) {
      const x = values[i];
      if (!Number.isFinite(x)) continue;
      ++n; sum += x;
      if (x < min) min = x;
      if (x > max) max = x;
    }
    const mean = n ? sum / n : NaN;
    let m2 = 0;
    for (let i = 0; i < values.length; ++i) if (Number.isFinite(values[i])) m2 += (values[i] - mean) ** 2;
    return { n, mean, rms: n ? Math.sqrt(m2 / n) : NaN, min, max };
  }
  function num(x, digits) {
    if (x === null || x === undefined || !Number.isFinite(x)) return "–";
    const a = Math.abs(x);
    if (digits !== undefined) return x.toFixed(digits);
    if (a !== 0 && (a < 0.01 || a >= 1e6)) return x.toExponential(2);
    return Number.isInteger(x) ? String(x) : x.toFixed(a < 10 ? 2 : a < 1000 ? 1 : 0);
  }
  function ticks(lo, hi, n) {
    if (!(hi > lo)) return { values: [lo], digits: 2 };
    const raw = (hi - lo) / n, p = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw);
    const digits = Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
    const out = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    return { values: out, digits };
  }
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  // ---- the samples body: [u32 header length][JSON header][values]
  async function fetchSamples(url) {
    const r = await fetch(url, { cache: "no-store" });
    if (!r.ok) throw new Error(url + ": " + r.status + " " + (await r.text()));
    const buf = await r.arrayBuffer();
    const dv = new DataView(buf);
    const len = dv.getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buf, 4, len)));
    const at = 4 + len, n = header.count;
    const values = new Float64Array(n);
    if (header.dtype === "i16") {
      const raw = new Int16Array(buf.slice(at, at + 2 * n));
      for (let i = 0; i < n; ++i) values[i] = raw[i] === -32768 ? NaN : raw[i];
    } else if (header.dtype === "f32") {
      const raw = new Float32Array(buf.slice(at, at + 4 * n));
      for (let i = 0; i < n; ++i) values[i] = raw[i];
    } else {
      values.set(new Float64Array(buf.slice(at, at + 8 * n)));
    }
    view.bytes += buf.byteLength;
    body.dataset.samplesBytes = String(buf.byteLength);
    return { header, values };
  }

  // ---- state
  const view = {
    status: null, file: null, frame: -1, follow: true, what: "frame", scale: "auto", range: "robust",
    zoom: "fit", shown: null, pending: false, key: "", pedestal: null, noise: null, mask: null,
    helpersAt: 0, helpersAdded: -1, maskStamp: "", views: null, viewsAt: 0, viewsBusy: false,
    markHits: true, event: null, bytes: 0, hoverSlot: -1, k: 5, occBase: null, units: "adc",
  };

  // ---- the picture
  const box = $("picture-box");
  box.replaceChildren();
  box.innerHTML = `
    <div class="picker" id="picker">
      <button id="pk-first" title="the first frame">first</button><button id="pk-back" title="one frame back">◀</button>
      <input id="pk-slider" type="range" min="0" max="0" value="0" aria-label="frame">
      <button id="pk-fwd" title="one frame forward">▶</button><button id="pk-last" title="the latest whole frame">latest</button>
      <label><input id="pk-follow" type="checkbox" checked> follow</label>
      <input id="pk-number" type="number" min="0" value="0" aria-label="frame number">
    </div>
    <div class="pic-controls">
      <select id="pv-what" aria-label="what is drawn">
        <option value="frame">raw frame</option><option value="subtracted">frame − pedestal</option>
        <option value="pedestal">pedestal (mean)</option><option value="noise">noise (RMS)</option>
        <option value="occupancy">occupancy (hits)</option></select>
      <select id="pv-scale" aria-label="scale"><option value="auto">scale: auto</option><option value="linear">linear</option>
        <option value="log">log</option><option value="diverging">diverging (around 0)</option></select>
      <select id="pv-range" aria-label="range"><option value="robust">robust 0.1–99.9 %</option>
        <option value="full">full min–max</option><option value="set">set</option></select>
      <span id="pv-set" hidden><input id="pv-min" type="number" step="any" aria-label="low end"> to
        <input id="pv-max" type="number" step="any" aria-label="high end"></span>
      <select id="pv-zoom" aria-label="zoom"><option value="fit">fit</option><option value="1">1×</option>
        <option value="2">2×</option><option value="3">3×</option><option value="4">4×</option><option value="8">8×</option></select>
      <select id="pv-units" aria-label="units" hidden><option value="adc">ADC counts</option>
        <option value="electrons">electrons</option></select>
      <label><input id="pv-marks" type="checkbox" checked> mark hits</label>
      <label id="pv-mask-label" hidden><input id="pv-mask" type="checkbox" checked> outline the mask (hot.dro)</label>
    </div>
    <div class="pic-row"><div class="pic-scroll" id="pic-scroll"><div id="pic-frames"></div></div>
      <canvas id="colour-bar" width="80" height="300"></canvas></div>
    <div class="readout" id="readout">hover the picture for a pixel's values</div>
    <figcaption id="pic-caption"></figcaption><div class="dim" id="pic-geometry"></div>`;
  const canvases = [];  // the canvases of the frames shown (five for a burst event)
  function canvasCount(n) {
    const holder = $("pic-frames");
    while (canvases.length < n) {
      const c = el("canvas");
      c.width = geo.columns; c.height = geo.rows;
      c.className = "pic";
      c.dataset.index = String(canvases.length);
      c.addEventListener("mousemove", (e) => hover(e, c));
      c.addEventListener("mouseleave", () => { view.hoverSlot = -1; });
      holder.append(c);
      canvases.push(c);
    }
    canvases.forEach((c, i) => { c.hidden = i >= n; });
  }
  canvasCount(1);

  function scaleKind() {
    const s = view.scale;
    if (s !== "auto") return s;
    const f = view.status;
    if (!f) return "linear";
    if (view.what === "subtracted") return "diverging";
    if (view.what === "occupancy" || f.kind === "map") return "log";
    if (view.what === "frame" && /_cds_/.test(f.name)) return "diverging";
    return "linear";
  }
  function rangeOf(all) {
    if (view.range === "set") {
      const lo = parseFloat($("pv-min").value), hi = parseFloat($("pv-max").value);
      if (Number.isFinite(lo) && Number.isFinite(hi) && hi > lo) return [lo, hi];
    }
    if (view.range === "full") { const s = statsOf(all); return [s.min, s.max]; }
    const [lo, hi] = quantiles(all, [0.001, 0.999]);
    return [lo, hi > lo ? hi : lo + 1];
  }
  function draw() {
    const shown = view.shown;
    if (!shown) return;
    const f = view.status;
    const mask = f && f.kind === "mask";
    const all = shown.frames.length === 1 ? shown.frames[0].values : (() => {
      const joined = new Float64Array(shown.frames.length * N);
      shown.frames.forEach((fr, i) => joined.set(fr.values, i * N));
      return joined;
    })();
    const kind = scaleKind();
    let [lo, hi] = mask ? [0, 7] : rangeOf(all);
    if (kind === "diverging") { const m = Math.max(Math.abs(lo), Math.abs(hi)) || 1; lo = -m; hi = m; }
    const pos = scaleOf(kind, lo, hi), colour = colourOf(kind);
    canvasCount(shown.frames.length);
    shown.frames.forEach((fr, i) => {
      const c = canvases[i], g = c.getContext("2d");
      const img = g.createImageData(geo.columns, geo.rows);
      const d = img.data;
      for (let q = 0; q < N; ++q) {
        const v = fr.values[geo.slotAt[q]], o = 4 * q;
        let rgb;
        if (!Number.isFinite(v)) rgb = [40, 40, 40];
        else if (mask) rgb = maskColours[v & 7];
        else rgb = colour(pos(v));
        d[o] = rgb[0]; d[o + 1] = rgb[1]; d[o + 2] = rgb[2]; d[o + 3] = 255;
      }
      g.putImageData(img, 0, 0);
      // The noise mask's pixels outlined, where DIR has one.
      if (view.mask && !mask && $("pv-mask").checked) {
        g.strokeStyle = "#33e0ff"; g.lineWidth = 1;
        let outlined = 0;
        for (let s = 0; s < N && outlined < 2000; ++s) {
          if (!view.mask[s]) continue;
          g.strokeRect(columnOf(s) - 1.5, rowOf(s) - 1.5, 4, 4);
          ++outlined;
        }
        body.dataset.maskOutlined = String(outlined);
      }
      if (view.markHits && view.views && view.what !== "occupancy" && !mask && i === shown.frames.length - 1 &&
          view.views.latest_added === fr.frame) {
        g.strokeStyle = "#ff2d2d"; g.lineWidth = 1;
        for (const h of view.views.hits.slice(0, 50)) {
          g.strokeRect(columnOf(h[0]) - 2.5, rowOf(h[0]) - 2.5, 6, 6);
        }
      }
    });
    applyZoom();
    drawColourBar(kind, lo, hi, mask);
    const st = statsOf(shown.frames[shown.frames.length - 1].values);
    view.drawnStats = st;
    body.dataset.pictureFrame = String(shown.frame);
    body.dataset.pictureWhat = shown.what;
    body.dataset.pictureStats = [st.mean, st.rms, st.min, st.max].join(" ");
    body.dataset.pictureWidth = String(geo.columns);
    body.dataset.pictureRows = String(geo.rows);
    body.dataset.scale = kind;
    let caption;
    if (mask) caption = "noise mask: the channels of each pixel";
    else if (f.kind === "map") caption = "noise map of channel " + f.channel;
    else {
      const what = { frame: "frame", subtracted: "frame − pedestal of", pedestal: "pedestal over", noise: "noise over",
                     occupancy: "hits over" }[shown.what];
      caption = shown.what === "frame" || shown.what === "subtracted"
        ? (shown.frames.length > 1 ? "event " + shown.event + ": frames " + shown.frames[0].frame + " to " +
           shown.frames[shown.frames.length - 1].frame + ", side by side" : what + " " + shown.frame +
           (shown.frame === f.latest ? ", the latest whole one" : ""))
        : what + " " + shown.header.added + " frames" +
          (shown.what === "occupancy" ? " (" + shown.header.occupancy_frames + " counted, k = " + shown.header.k + ")" : "");
      caption += " · mean " + num(st.mean) + ", RMS " + num(st.rms) + ", min " + num(st.min) + ", max " + num(st.max);
    }
    if (!mask) caption += " · " + (shown.perCount !== 1
      ? "in electrons: " + num(shown.perCount) + " per ADC count (" + cal.file + (cal.from ? ", " + cal.from : "") +
        (cal.modified ? ", " + cal.modified : "") + ")"
      : "in ADC counts");
    body.dataset.units = mask ? "" : shown.perCount !== 1 ? "electrons" : "ADC counts";
    $("pic-caption").textContent = caption;
  }
  function applyZoom() {
    const scroll = $("pic-scroll"), n = canvases.filter((c) => !c.hidden).length || 1;
    // Fit: the frames side by side across the width, and no taller than most of the window.
    const rows = geo.rows, W = geo.columns;
    // The room beside the colour bar, in the row that holds both.
    const room = scroll.parentElement.clientWidth - $("colour-bar").offsetWidth - 12;
    let z = view.zoom === "fit"
      ? Math.max(0.25, Math.min((room - 4 * (n - 1)) / (W * n), 0.6 * window.innerHeight / rows))
      : parseFloat(view.zoom);
    if (view.zoom === "fit" && z >= 1) z = Math.floor(z * 4) / 4;  // whole device pixels per data pixel where it can
    for (const c of canvases) { c.style.width = W * z + "px"; c.style.height = c.height * z + "px"; }
    view.z = z;
    body.dataset.zoom = String(z);
  }
  window.addEventListener("resize", () => { if (view.shown) { applyZoom(); drawColourBar(view.barKind, view.barLo, view.barHi, view.barMask); } });

  function drawColourBar(kind, lo, hi, mask) {
    view.barKind = kind; view.barLo = lo; view.barHi = hi; view.barMask = mask;
    const c = $("colour-bar"), dpr = window.devicePixelRatio || 1;
    const H = Math.max(120, Math.min(420, canvases[0].clientHeight || 300)), Wc = 86;
    c.width = Wc * dpr; c.height = H * dpr; c.style.width = Wc + "px"; c.style.height = H + "px";
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, Wc, H);
    g.font = "12px sans-serif"; g.fillStyle = "#c9ced6"; g.textBaseline = "middle";
    const top = 8, bottom = H - 8, barW = 16;
    if (mask) {
      const names = ["none", "2", "1", "1+2", "0", "0+2", "0+1", "0+1+2"];
      for (let i = 1; i < 8; ++i) {
        const y = top + (i - 1) * 18;
        g.fillStyle = "rgb(" + maskColours[i].join(",") + ")"; g.fillRect(0, y, barW, 14);
        g.fillStyle = "#c9ced6"; g.fillText("ch " + names[i], barW + 6, y + 7);
      }
      return;
    }
    const pos = scaleOf(kind, lo, hi), colour = colourOf(kind);
    for (let y = top; y < bottom; ++y) {
      const t = 1 - (y - top) / (bottom - top);
      let v;
      if (kind === "log") v = lo + Math.expm1(t * Math.log1p(Math.max(0, hi - lo)));
      else v = lo + t * (hi - lo);
      g.fillStyle = "rgb(" + colour(pos(v)).map(Math.round).join(",") + ")";
      g.fillRect(0, y, barW, 1);
    }
    const yOf = (v) => bottom - pos(v) * (bottom - top);
    let marks;
    if (kind === "log") {
      marks = [lo];
      for (let p = 1; lo + p <= hi; p *= 10) marks.push(lo + p);
      if (marks[marks.length - 1] !== hi) marks.push(hi);
      marks = marks.map((v) => ({ v, text: num(v) }));
    } else {
      const t = ticks(lo, hi, 6);
      marks = t.values.map((v) => ({ v, text: v.toFixed(t.digits) }));
    }
    let lastY = -100;
    for (const m of marks) {
      const y = yOf(m.v);
      if (Math.abs(y - lastY) < 13) continue;
      lastY = y;
      g.fillStyle = "#c9ced6"; g.fillRect(barW, y, 4, 1);
      g.fillText(m.text, barW + 7, y);
    }
    body.dataset.colourBar = marks.map((m) => m.text).join(" ");
  }

  // ---- hover readout
  function hover(e, c) {
    const r = c.getBoundingClientRect();
    // The mouse lies on whole screen pixels, the picture's edges may not: a pointer on the
    // screen pixel of an edge falls a fraction outside, and is on the edge's pixel all the same.
    const on = (at, from, size, n) => Math.min(n - 1, Math.max(0, Math.floor((at - from) / size * n)));
    const x = on(e.clientX, r.left, r.width, geo.columns), y = on(e.clientY, r.top, r.height, geo.rows);
    const slot = geo.slotAt[y * geo.columns + x];
    view.hoverSlot = slot;
    view.hoverCanvas = Number(c.dataset.index);
    if (!view.hovered) { view.hovered = true; helpers(); }
    readout();
  }
  function readout() {
    const slot = view.hoverSlot, shown = view.shown, out = $("readout");
    if (slot < 0 || slot >= N || !shown) return;
    const fr = shown.frames[Math.min(view.hoverCanvas || 0, shown.frames.length - 1)];
    const v = fr.values[slot];
    const f = view.status;
    const parts = ["slot " + slot, "pixel " + pixelOf(slot), "row " + rowOf(slot) + ", column " + columnOf(slot)];
    const label = f.kind === "map" ? "noise" : f.kind === "mask" ? "mask" : shown.what === "frame" ? "value" : shown.what;
    const unit = f.kind === "mask" ? "" : shown.perCount !== 1 ? " electrons" : " ADC counts";
    parts.push(label + " " + (f.kind === "mask" ? maskText(v) : num(v) + unit) + (fr.frame >= 0 ? " (frame " + fr.frame + ")" : ""));
    out.dataset.units = unit.trim();
    out.dataset.slot = String(slot);
    out.dataset.pixel = String(pixelOf(slot));
    out.dataset.row = String(rowOf(slot));
    out.dataset.column = String(columnOf(slot));
    out.dataset.value = Number.isFinite(v) ? String(v) : "";
    out.dataset.frame = String(fr.frame);
    out.dataset.pedestal = out.dataset.noise = out.dataset.mask = "";
    if (view.pedestal && Number.isFinite(view.pedestal[slot])) {
      // Which frames they are of, and whether more have been read since they came.
      const cover = view.helpersCover || 0, now = view.views ? view.views.added : cover;
      const k = perCount("noise");
      parts.push("pedestal " + num(view.pedestal[slot], 1) + " ADC counts",
                 "noise " + num(view.noise[slot] * k, 2) + (k !== 1 ? " electrons" : " ADC counts") +
                 " (frames 0 to " + (cover - 1) + (now > cover ? "; " + now + " read since, updating" : "") + ")");
      out.dataset.pedestal = String(view.pedestal[slot]);
      out.dataset.noise = String(view.noise[slot]);
      out.dataset.pedestalFrames = String(cover);
    }
    if (view.mask) {
      const m = view.mask[slot];
      parts.push("mask " + maskText(m));
      out.dataset.mask = String(m);
    }
    out.textContent = parts.join(" · ");
  }
  function maskText(m) {
    if (!m) return "none";
    return "channel " + [4, 2, 1].map((b, c) => (m & b ? String(c) : null)).filter((x) => x !== null).join(", ");
  }

  // ---- which frame
  const perEvent = () => (view.status && /^burst/.test(view.status.kind) ? 5 : 1);
  function setFrame(k, follow) {
    const s = view.status;
    if (!s || !s.holds_frames) return;
    const last = s.latest;
    view.follow = !!follow;
    $("pk-follow").checked = view.follow;
    view.frame = Math.max(0, Math.min(last, Math.round(k)));
    update();
  }
  $("pk-first").addEventListener("click", () => setFrame(0, false));
  $("pk-back").addEventListener("click", () => setFrame(view.frame - perEvent(), false));
  $("pk-fwd").addEventListener("click", () => setFrame(view.frame + perEvent(), false));
  $("pk-last").addEventListener("click", () => setFrame(Infinity, false));
  $("pk-follow").addEventListener("change", (e) => setFrame(Infinity, e.target.checked));
  $("pk-slider").addEventListener("input", (e) => setFrame(Number(e.target.value), false));
  $("pk-number").addEventListener("change", (e) => setFrame(Number(e.target.value), false));
  for (const [id, key] of [["pv-what", "what"], ["pv-scale", "scale"], ["pv-range", "range"], ["pv-zoom", "zoom"],
                           ["pv-units", "units"]])
    $(id).addEventListener("change", (e) => {
      view[key] = e.target.value;
      $("pv-set").hidden = view.range !== "set";
      if (key === "range" && view.range === "set" && view.shown && $("pv-min").value === "") {
        const [lo, hi] = rangeOf(view.shown.frames[0].values.length ? view.shown.frames[0].values : []);
        $("pv-min").value = num(lo); $("pv-max").value = num(hi);
      }
      if (key === "what" || key === "units") update(); else draw();
    });
  for (const id of ["pv-min", "pv-max"]) $(id).addEventListener("change", draw);
  $("pv-marks").addEventListener("change", (e) => { view.markHits = e.target.checked; draw(); });
  $("pv-mask").addEventListener("change", draw);

  // The frames a request for frame k brings: the whole event of a burst file.
  function framesFor(k) {
    const n = perEvent();
    if (n === 1) return [k];
    const first = Math.floor(k / n) * n;
    return [0, 1, 2, 3, 4].map((i) => first + i);
  }
  async function update() {
    const s = view.status;
    if (!s || !geo.ready) return;  // loadGeometry calls again once the geometry is there
    const frames = s.holds_frames;
    const hasData = frames ? s.latest >= 0 : s.values > 0;
    box.hidden = !hasData;
    $("picker").hidden = !frames;
    $("pv-what").hidden = !frames;
    $("pv-marks").parentElement.hidden = !frames;
    if (!hasData) return;
    if (frames) {
      if (view.follow || view.frame < 0 || view.frame > s.latest) view.frame = s.latest;
      const slider = $("pk-slider");
      slider.max = String(s.latest);
      slider.value = String(view.frame);
      $("pk-number").max = String(s.latest);
      $("pk-number").value = String(view.frame);
    }
    const what = frames ? view.what : "map";
    const perFrame = what === "frame" || what === "subtracted";
    const ks = frames && perFrame ? framesFor(view.frame) : [-1];
    const key = s.name + "|" + what + "|" + ks.join(",") + "|" + (perFrame && what === "frame" ? "" : s.stamp) +
      "|" + view.k + "|" + (view.occBase ? view.occBase.frames : "") + "|" + perCount(what);
    if (view.pending) { view.again = true; return; }  // asked again once this one is drawn
    if (key === view.key) return;
    view.pending = true;
    const want = view.frame;  // the frame asked for: the picker may move on meanwhile
    try {
      const got = [];
      for (const k of ks) {
        let url = "/api/samples?name=" + s.id + "&order=slot&k=" + view.k;
        if (frames) url += "&view=" + what + (k >= 0 ? "&frame=" + k : "");
        if (frames && k > s.latest) continue;
        const r = await fetchSamples(url);
        const base = view.occBase;
        if (what === "occupancy" && base && base.file === s.name && base.k === view.k) {
          for (let i = 0; i < r.values.length; ++i) r.values[i] -= base.values[i];
          r.header.occupancy_frames -= base.frames;
        }
        const per = perCount(what);
        if (per !== 1)
          for (let i = 0; i < r.values.length; ++i) {
            const v = r.values[i];
            r.values[i] = what === "frame" && Math.abs(v) > 4095 ? NaN : v * per;
          }
        got.push({ frame: frames && k >= 0 ? k : -1, values: r.values, header: r.header });
      }
      if (s.name === view.status.name && got.length) {
        view.key = key;
        view.shown = { frames: got, frame: frames ? want : -1, what, header: got[0].header,
                       event: Math.floor(want / perEvent()), perCount: perCount(what) };
        draw();
        readout();
      }
    } catch (e) {
      $("pic-caption").textContent = String(e.message || e);
    }
    view.pending = false;
    helpers();
    if (view.again) { view.again = false; update(); }  // the picker or the view moved on meanwhile
  }

  // The pedestal, noise and mask under the hover readout, fetched now and then.
  async function helpers() {
    const s = view.status;
    if (!s || view.helpersBusy) return;
    view.helpersBusy = true;
    try {
      // Only for a page whose picture is hovered: two arrays of a frame's size each.
      if (s.holds_frames && view.hovered && view.views && view.views.added > 1 &&
          (view.helpersAdded !== view.views.added && Date.now() - view.helpersAt > 1000 || view.helpersFile !== s.name)) {
        view.helpersAt = Date.now();
        view.helpersAdded = view.views.added;
        view.helpersFile = s.name;
        const base = "/api/samples?order=slot&name=" + s.id + "&view=";
        const [p, n] = [await fetchSamples(base + "pedestal"), await fetchSamples(base + "noise")];
        if (view.status.name === s.name) {
          view.pedestal = p.values; view.noise = n.values; view.helpersCover = p.header.added; readout();
        }
      } else if (!s.holds_frames && view.helpersFile !== s.name) {
        view.pedestal = view.noise = null;
        view.helpersFile = s.name;
      }
      const mask = (window.pixFiles || []).find((f) => f.kind === "mask");
      if (mask && mask.stamp !== view.maskStamp) {
        view.maskStamp = mask.stamp;
        view.mask = (await fetchSamples("/api/samples?order=slot&name=" + mask.id)).values;
        draw();
      } else if (!mask) view.mask = null;
      $("pv-mask-label").hidden = !view.mask || !s.holds_frames;
    } catch (e) { /* the link state tells */ }
    view.helpersBusy = false;
  }

  // ---- histograms, trends, hits, occupancy
  const panel = $("physics");
  panel.innerHTML = `
    <div class="views">
      <figure><canvas id="histogram" width="640" height="260"></canvas>
        <figcaption><select id="hist-which" aria-label="histogram"><option value="latest">latest frame</option>
          <option value="all">all frames so far</option><option value="subtracted">latest frame − pedestal</option></select>
          <span id="hist-caption"></span></figcaption></figure>
      <figure><canvas id="trends" width="640" height="300"></canvas>
        <figcaption id="trend-caption">the whole run, downsampled</figcaption></figure>
    </div>
    <div class="occ-controls" id="occ-controls">hits: |value − pedestal| &gt; k × common noise, k =
      <select id="occ-k" aria-label="k"><option>3</option><option>4</option><option selected>5</option>
        <option>6</option><option>8</option><option>10</option></select>
      <button id="occ-reset" title="count the occupancy from now on, on this page">reset the occupancy</button>
      <span id="occ-note" class="dim"></span></div>
    <div id="hits"></div>`;
  $("hist-which").addEventListener("change", drawHistogram);
  $("occ-k").addEventListener("change", (e) => {
    view.k = Number(e.target.value);
    view.occBase = null;
    $("occ-note").textContent = "";
    view.viewsAt = 0; view.key = "";
    fetchViews();
    update();
  });
  // A reset is this page's own: the counts at the reset are taken off those drawn from then on.
  $("occ-reset").addEventListener("click", async () => {
    const s = view.status;
    if (!s || !s.holds_frames) return;
    try {
      const r = await fetchSamples("/api/samples?order=slot&view=occupancy&name=" + s.id + "&k=" + view.k);
      view.occBase = { file: s.name, k: view.k, values: r.values, frames: r.header.occupancy_frames };
      $("occ-note").textContent = "counted from frame " + r.header.added + " on";
      view.key = "";
      update();
    } catch (e) { $("occ-note").textContent = "not reset: " + e; }
  });

  async function fetchViews() {
    const s = view.status;
    if (!s || view.viewsBusy) return;
    if (Date.now() - view.viewsAt < 1000 && view.viewsFile === s.name) return;
    view.viewsBusy = true;
    view.viewsAt = Date.now();
    try {
      const r = await fetch("/api/views?name=" + s.id + "&k=" + view.k, { cache: "no-store" });
      if (r.ok) {
        const text = await r.text();
        view.bytes += text.length;
        const v = JSON.parse(text);
        if (view.status.name === s.name) {
          view.views = v;
          view.viewsFile = s.name;
          renderViews();
        }
      }
    } catch (e) { /* the link state tells */ }
    view.viewsBusy = false;
  }

  function renderViews() {
    const v = view.views, s = view.status;
    panel.hidden = !v;
    if (!v) return;
    const frames = s.holds_frames;
    $("hist-which").hidden = !frames;
    $("trends").parentElement.hidden = !frames;
    $("occ-controls").hidden = !frames;
    drawHistogram();
    helpers();
    if (frames) drawTrends();
    renderHits();
    if (view.markHits) draw();
  }

  function histogramNow() {
    const v = view.views;
    if (!v) return null;
    if (v.histogram) return { h: v.histogram, what: "noise of the map's pixels" };
    const which = $("hist-which").value;
    const h = v.histograms[which] || v.histograms.all;
    const what = { latest: "values of frame " + v.latest_added, all: "values of all " + v.added + " frames so far",
                   subtracted: "frame " + v.latest_added + " − pedestal" }[which];
    return { h, what };
  }
  // The name of the histogram's axis: a map's noise, a frame's values or their departures.
  function v_axis() {
    const v = view.views;
    if (v && v.histogram) return "noise (ADC counts)";
    return $("hist-which").value === "subtracted" ? "value − pedestal (ADC counts)" : "ADC value (counts)";
  }
  function drawHistogram() {
    const got = histogramNow();
    const c = $("histogram");
    if (!got || !got.h) return;
    const { h, what } = got;
    const g = c.getContext("2d"), dpr = window.devicePixelRatio || 1;
    const Wd = Math.max(300, c.clientWidth || 640), H = Math.round(Wd * 0.42);
    if (c.width !== Math.round(Wd * dpr)) { c.width = Math.round(Wd * dpr); c.height = Math.round(H * dpr); }
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = "#0d0f13"; g.fillRect(0, 0, Wd, H);
    const left = 52, right = 12, top = 22, bottom = 50;
    const counts = h.counts, n = counts.length;
    const peak = Math.max(1, ...counts, h.under, h.over);
    const ly = (x) => (x > 0 ? Math.log10(x) + 1 : 0);  // log y, 1 entry one decade above 0
    const yMax = ly(peak) * 1.05;
    const py = (x) => top + (H - top - bottom) * (1 - ly(x) / yMax);
    const x0 = h.lo, x1 = h.lo + h.width * n;
    const px = (x) => left + (Wd - left - right) * (x - x0) / (x1 - x0 || 1);
    // log-y grid
    g.font = "12px sans-serif"; g.textAlign = "right"; g.textBaseline = "middle";
    for (let d = 0; d <= Math.floor(yMax - 1 + 1e-9); ++d) {
      const y = py(Math.pow(10, d));
      g.strokeStyle = "#2a2e37"; g.beginPath(); g.moveTo(left, y); g.lineTo(Wd - right, y); g.stroke();
      g.fillStyle = "#9aa1ad"; g.fillText(d === 0 ? "1" : "1e" + d, left - 4, y);
    }
    g.fillStyle = "#5ab0ff";
    let drawnMax = -Infinity, drawn = 0;
    for (let i = 0; i < n; ++i) {
      if (!(counts[i] > 0)) continue;
      const xa = px(h.lo + i * h.width), xb = px(h.lo + (i + 1) * h.width);
      const y = py(counts[i]);
      g.fillRect(xa, y, Math.max(1, xb - xa - (xb - xa > 3 ? 1 : 0)), H - bottom - y);
      drawnMax = Math.max(drawnMax, h.lo + i * h.width);
      ++drawn;
    }
    // The fitted Gaussian over the bars.
    if (h.fit && h.fit.sigma > 0) {
      const area = (h.entries - h.under - h.over - (h.nan || 0)) * h.width;
      const mu = h.fit.mean, sd = h.fit.sigma;
      g.strokeStyle = "#ffb14a"; g.lineWidth = 1.5; g.beginPath();
      let started = false;
      for (let X = left; X <= Wd - right; X += 1) {
        const x = x0 + (X - left) / (Wd - left - right) * (x1 - x0);
        const f = area / (sd * Math.sqrt(2 * Math.PI)) * Math.exp(-0.5 * ((x - mu) / sd) ** 2);
        if (f < 0.3) { started = false; continue; }
        const y = py(f);
        if (started) g.lineTo(X, y); else g.moveTo(X, y);
        started = true;
      }
      g.stroke();
    }
    g.fillStyle = "#9aa1ad"; g.textAlign = "center"; g.textBaseline = "top";
    const t = ticks(x0, x1, 6);
    for (const v of t.values) g.fillText(v.toFixed(t.digits), px(v), H - bottom + 4);
    g.strokeStyle = "#333844"; g.strokeRect(left, top, Wd - left - right, H - top - bottom);
    // Its title and the axes' names with their units.
    g.fillText(v_axis(), (left + Wd - right) / 2, H - 20);
    g.textAlign = "left"; g.fillStyle = "#e6e6e6";
    g.fillText(what + " · count per bin (log)", left, 4);
    const fit = h.fit ? "Gaussian fit: mean " + num(h.fit.mean) + ", σ " + num(h.fit.sigma) : "no fit";
    $("hist-caption").textContent = what + " (log count) · " + fit + " · underflow " + h.under + ", overflow " +
      h.over + (h.nan ? ", NaN " + h.nan : "") + " · from " + num(h.min) + " to " + num(h.max);
    body.dataset.histogramBins = String(drawn);
    body.dataset.histogramTail = String(drawnMax);
    body.dataset.histogramMax = String(h.max);
  }

  function drawTrends() {
    const v = view.views, c = $("trends");
    const pts = v.trend.points;
    const g = c.getContext("2d"), dpr = window.devicePixelRatio || 1;
    const Wd = Math.max(300, c.clientWidth || 640), H = Math.round(Wd * 0.5);
    if (c.width !== Math.round(Wd * dpr)) { c.width = Math.round(Wd * dpr); c.height = Math.round(H * dpr); }
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = "#0d0f13"; g.fillRect(0, 0, Wd, H);
    // The rate between successive looks: frames (events) per second.
    const prog = v.progress, rate = [];
    for (let i = 1; i < prog.length; ++i) {
      const dt = prog[i][0] - prog[i - 1][0];
      if (dt > 0) rate.push([prog[i][1], (prog[i][1] - prog[i - 1][1]) / dt / perEvent()]);
    }
    const panels = [
      { name: "mean (ADC counts)", colour: "#5ab0ff", data: pts.map((p) => [p[0], p[2]]) },
      { name: "RMS (ADC counts)", colour: "#ffb14a", data: pts.map((p) => [p[0], p[3]]) },
      { name: "hits (% of pixels)", colour: "#ff6b6b", data: pts.filter((p) => p[4] !== null).map((p) => [p[0], 100 * p[4]]) },
      { name: perEvent() > 1 ? "events/s" : "frames/s", colour: "#58c46b", data: rate },
    ];
    const left = 64, right = 10, top = 6, gap = 8, bottom = 34;
    const band = (H - top - bottom - gap * (panels.length - 1)) / panels.length;
    const xEnd = Math.max(1, (pts.length ? pts[pts.length - 1][1] : 0), v.added - 1);
    const px = (k) => left + (Wd - left - right) * k / xEnd;
    let points = 0;
    panels.forEach((p, i) => {
      const y0 = top + i * (band + gap);
      const ys = p.data.map((d) => d[1]).filter(Number.isFinite);
      let lo = Math.min(...ys), hi = Math.max(...ys);
      if (!ys.length) { lo = 0; hi = 1; }
      if (!(hi > lo)) { const pad = Math.abs(lo) * 0.01 + 0.5; lo -= pad; hi += pad; }
      const pad = (hi - lo) * 0.1; lo -= pad; hi += pad;
      const py = (y) => y0 + band * (1 - (y - lo) / (hi - lo));
      g.strokeStyle = "#333844"; g.strokeRect(left, y0, Wd - left - right, band);
      g.font = "11px sans-serif"; g.textAlign = "right"; g.textBaseline = "middle"; g.fillStyle = p.colour;
      const t = ticks(lo, hi, 2);
      for (const tv of t.values) { if (tv >= lo && tv <= hi) g.fillText(tv.toFixed(t.digits), left - 4, py(tv)); }
      g.textAlign = "left"; g.fillText(p.name, left + 4, y0 + 9);
      g.strokeStyle = p.colour; g.lineWidth = 1.5; g.beginPath();
      p.data.forEach((d, j) => { if (j) g.lineTo(px(d[0]), py(d[1])); else g.moveTo(px(d[0]), py(d[1])); });
      g.stroke();
      if (p.data.length < 60) for (const d of p.data) { g.fillStyle = p.colour; g.fillRect(px(d[0]) - 1.5, py(d[1]) - 1.5, 3, 3); }
      points += p.data.length;
    });
    g.fillStyle = "#9aa1ad"; g.textAlign = "center"; g.textBaseline = "top"; g.font = "11px sans-serif";
    const t = ticks(0, xEnd, 5);
    for (const k of t.values) g.fillText(String(Math.round(k)), px(k), H - bottom + 4);
    g.fillText(perEvent() > 1 ? "frame (of the events' frames)" : "frame", (left + Wd - right) / 2, H - 14);
    body.dataset.chartPoints = String(points);
    body.dataset.viewsBehind = String(v.behind || 0);
    $("trend-caption").textContent = "the whole run: frames 0 to " + Math.max(0, v.added - 1) + " read so far" +
      (v.behind > 0 ? " of " + v.present + " present (the analysis is " + v.behind + " frames behind)" : "") +
      (v.trend.span > 1 ? ", each point " + v.trend.span + " frames" : "") + "; hits counted from frame " + v.warmup;
  }

  function renderHits() {
    const v = view.views, box = $("hits");
    box.replaceChildren();
    if (!v || !v.hits) return;
    box.append(el("p", "Frame " + v.latest_added + ": " + v.hit_count + " pixels beyond " + num(v.threshold) +
      " (k = " + v.k + " × common noise " + num(v.common_noise) + ") from their pedestal" +
      (v.hits.length < v.hit_count ? ", the " + v.hits.length + " farthest listed" : "") +
      (v.added <= v.warmup ? "; the pedestals settle over the first " + v.warmup + " frames" : ""), "dim"));
    const table = el("table"), head = el("tr");
    for (const h of ["slot", "pixel", "row", "column", "value", "− pedestal", "noise"]) head.append(el("th", h, "num"));
    table.append(head);
    for (const h of v.hits.slice(0, 200)) {
      const tr = el("tr");
      for (const x of [h[0], h[1], rowOf(h[0]), columnOf(h[0]), h[2], num(h[3], 1), num(h[4], 2)])
        tr.append(el("td", String(x), "num"));
      tr.dataset.slot = String(h[0]);
      table.append(tr);
    }
    box.append(table);
    body.dataset.hits = v.hits.slice(0, 20).map((h) => h[1]).join(" ");
  }

  loadGeometry();
  loadCalibration();

  window.pixViews = {
    status(s) {
      const changed = !view.status || view.status.name !== s.name;
      view.status = s;
      if (changed) {
        view.key = ""; view.shown = null; view.views = null; view.viewsAt = 0; view.follow = true;
        view.pedestal = view.noise = null; view.helpersFile = null; view.frame = -1; view.occBase = null;
        $("occ-note").textContent = "";
        $("pk-follow").checked = true;
        if (s.kind === "mask") view.what = "frame";
        $("readout").textContent = "hover the picture for a pixel's values";
        panel.hidden = true;
      }
      update();
      if (s.kind !== "mask") fetchViews(); else panel.hidden = true;
      helpers();
      body.dataset.bytesSent = String(view.bytes);
    },
    lost(flag) { body.classList.toggle("lost", !!flag); },
  };
})();
