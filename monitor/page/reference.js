"use strict";
// The chosen frame file against the reference of its kind (kept in the run catalogue): the
// verdict of each figure from the thresholds file, the maps of the pedestal shift and the noise
// ratio with their colour bars, the histogram of the values now over the reference's, the pixels
// newly hot or dead, and, under the pointer on a map, the pixel's values now and the reference's.
// The button makes the chosen run the reference for its kind of file (a POST to this monitor).
(function () {
  const $ = (id) => document.getElementById(id), body = document.body, N = 84480;
  // The maps come by place in the sensor's geometry, as the picture's: W columns, R rows, and the
  // pixel at each place.
  const state = { name: "", added: -1, at: 0, maps: null, figures: null, W: 320, R: 264, pixelAt: null };
  async function geometry() {
    try {
      const r = await fetch("/api/geometry", { cache: "no-store" });
      if (r.ok) { const g = await r.json(); state.W = g.columns; state.R = g.rows; state.pixelAt = g.pixel_at; }
    } catch (e) { /* the default */ }
  }

  async function samplesOf(url) {
    const r = await fetch(url, { cache: "no-store" });
    if (!r.ok) throw new Error(url + ": " + r.status);
    const buf = await r.arrayBuffer(), dv = new DataView(buf), len = dv.getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buf, 4, len)));
    const at = 4 + len, n = header.count, values = new Float64Array(n);
    if (header.dtype === "i16") {
      const raw = new Int16Array(buf.slice(at, at + 2 * n));
      for (let i = 0; i < n; ++i) values[i] = raw[i] === -32768 ? NaN : raw[i];
    } else if (header.dtype === "f32") {
      const raw = new Float32Array(buf.slice(at, at + 4 * n));
      for (let i = 0; i < n; ++i) values[i] = raw[i];
    } else {
      const raw = new Float64Array(buf.slice(at, at + 8 * n));
      for (let i = 0; i < n; ++i) values[i] = raw[i];
    }
    return values;
  }
  const fmt = (x, d) => (Number.isFinite(x) ? Number(x).toFixed(d) : "–");

  // Diverging colours about the centre: blue below, white at it, red above.
  function colour(t) {  // t in [-1, 1]
    const a = Math.min(1, Math.abs(t));
    return t < 0 ? [255 * (1 - a), 255 * (1 - 0.6 * a), 255] : [255, 255 * (1 - 0.6 * a), 255 * (1 - a)];
  }
  // A map by slot drawn about centre over ±span (of f(value)), with its colour bar and scale.
  function drawMap(id, values, f, centre, span, label) {
    const c = $(id), W = state.W;
    if (c.width !== W || c.height !== state.R) { c.width = W; c.height = state.R; }
    const g = c.getContext("2d"), img = g.createImageData(W, c.height);
    for (let s = 0; s < W * c.height; ++s) {
      const v = s < N ? values[s] : NaN, o = 4 * s;
      const rgb = Number.isFinite(v) ? colour((f(v) - centre) / span) : [40, 40, 40];
      img.data[o] = rgb[0]; img.data[o + 1] = rgb[1]; img.data[o + 2] = rgb[2]; img.data[o + 3] = 255;
    }
    g.putImageData(img, 0, 0);
    const bar = $(id + "-bar"), b = bar.getContext("2d");
    b.clearRect(0, 0, bar.width, bar.height);
    for (let x = 0; x < bar.width; ++x) {
      const rgb = colour((x / (bar.width - 1)) * 2 - 1);
      b.fillStyle = "rgb(" + rgb.map(Math.round).join(",") + ")";
      b.fillRect(x, 0, 1, 12);
    }
    b.fillStyle = "#9aa1ad"; b.font = "11px sans-serif"; b.textBaseline = "top";
    const ticks = label(centre - span, centre, centre + span);
    b.textAlign = "left"; b.fillText(ticks[0], 0, 16);
    b.textAlign = "center"; b.fillText(ticks[1], bar.width / 2, 16);
    b.textAlign = "right"; b.fillText(ticks[2], bar.width, 16);
  }
  function robustSpan(values, f, centre) {
    const d = [];
    for (let s = 0; s < N; s += 7) if (Number.isFinite(values[s])) d.push(Math.abs(f(values[s]) - centre));
    d.sort((a, b) => a - b);
    return Math.max(d.length ? d[Math.floor(0.999 * (d.length - 1))] : 0, 1e-3);
  }

  // The histogram of the values now (bars) over the reference's (a line), both as fractions of
  // their entries, on a log axis.
  function drawHistogram(now, ref) {
    const c = $("against-histogram"), g = c.getContext("2d"), H = c.height, Wd = c.width;
    const left = 48, right = 10, top = 20, bottom = 34;
    g.clearRect(0, 0, Wd, H);
    if (!now || !ref) return;
    const lo = Math.min(now.min, ref.min), hi = Math.max(now.max, ref.max) + 1;
    const px = (x) => left + ((x - lo) / Math.max(1, hi - lo)) * (Wd - left - right);
    let ymin = Infinity, ymax = 0;
    const series = [now, ref].map((h) => h.counts.map((n, i) => [h.lo + i * h.width, n / Math.max(1, h.entries)]));
    for (const s of series) for (const [, y] of s) if (y > 0) { ymin = Math.min(ymin, y); ymax = Math.max(ymax, y); }
    if (!(ymax > 0)) return;
    const l0 = Math.log10(ymin), l1 = Math.log10(ymax) + 0.1;
    const py = (y) => top + (1 - (Math.log10(y) - l0) / Math.max(1e-9, l1 - l0)) * (H - top - bottom);
    g.fillStyle = "#4a90d9";
    for (const [x, y] of series[0]) if (y > 0) g.fillRect(px(x), py(y), Math.max(1, px(x + now.width) - px(x)), H - bottom - py(y));
    g.strokeStyle = "#ffd166"; g.lineWidth = 1.5; g.beginPath();
    let first = true;
    for (const [x, y] of series[1]) {
      if (!(y > 0)) continue;
      if (first) g.moveTo(px(x + ref.width / 2), py(y)); else g.lineTo(px(x + ref.width / 2), py(y));
      first = false;
    }
    g.stroke();
    g.fillStyle = "#9aa1ad"; g.font = "11px sans-serif"; g.textAlign = "center"; g.textBaseline = "top";
    for (let k = 0; k <= 4; ++k) { const x = lo + (k / 4) * (hi - lo); g.fillText(String(Math.round(x)), px(x), H - bottom + 4); }
    g.fillText("ADC value (counts)", (left + Wd - right) / 2, H - 14);
    g.textAlign = "right"; g.textBaseline = "middle";
    for (let e = Math.ceil(l0); e <= Math.floor(l1); ++e) g.fillText("1e" + e, left - 4, py(Math.pow(10, e)));
    g.textAlign = "left"; g.textBaseline = "top";
    g.fillText("fraction of values (log) · bars: now · line: reference", left, 2);
    body.dataset.againstHistogram = String(series[1].filter(([, y]) => y > 0).length);
  }

  function render(a) {
    const list = $("against-verdicts");
    list.replaceChildren();
    for (const v of a.verdicts) {
      const li = document.createElement("li");
      li.className = v.level;
      li.textContent = v.level + " · " + v.text;
      list.append(li);
    }
    $("against-note").textContent = "the frames 0 to " + (a.added - 1) + " read so far, against the reference for " +
      a.key + ": " + a.source + " (set " + a.reference.set + ")";
    const hot = a.newly_hot_count, dead = a.newly_dead_count;
    $("against-pixels").textContent = hot + " pixel" + (hot === 1 ? "" : "s") + " newly hot" +
      (hot ? " (" + a.newly_hot.slice(0, 20).join(", ") + (hot > 20 ? ", …" : "") + ")" : "") + " · " + dead +
      " newly dead" + (dead ? " (" + a.newly_dead.slice(0, 20).join(", ") + (dead > 20 ? ", …" : "") + ")" : "");
    body.dataset.againstVerdict = a.verdict;
    body.dataset.againstAdded = String(a.added);
    body.dataset.againstNewlyHot = String(hot);
  }

  async function maps(id, a) {
    const base = "/api/against-map?order=place&name=" + id + "&map=";
    const [shift, ratio, pedestal, noise] = await Promise.all(["shift", "ratio", "pedestal", "noise"].map((m) => samplesOf(base + m)));
    state.maps = { shift, ratio, pedestal, noise };
    const sSpan = robustSpan(shift, (v) => v, 0);
    drawMap("against-shift", shift, (v) => v, 0, sSpan, (l, c, h) => [fmt(l, 1), fmt(c, 0), fmt(h, 1)]);
    $("against-shift-caption").textContent = "pedestal shift: now − reference (ADC counts), median " +
      fmt(a.pedestal_shift && a.pedestal_shift.median, 2);
    const rSpan = robustSpan(ratio, (v) => Math.log(v), 0);
    drawMap("against-ratio", ratio, (v) => Math.log(v), 0, rSpan,
            (l, c, h) => [fmt(Math.exp(l), 2), "1", fmt(Math.exp(h), 2)]);
    $("against-ratio-caption").textContent = "noise ratio: now ÷ reference (log scale), median " +
      fmt(a.noise_ratio && a.noise_ratio.median, 3);
    $("against-maps").hidden = false;
    body.dataset.againstDrawn = String(a.added);
  }

  // Under the pointer on either map: the pixel, its shift and ratio, the reference's pedestal and noise.
  function hover(ev) {
    if (!state.maps) return;
    const r = ev.target.getBoundingClientRect(), W = state.W;
    const col = Math.floor(((ev.clientX - r.left) / r.width) * W), row = Math.floor(((ev.clientY - r.top) / r.height) * state.R);
    const q = row * W + col;
    if (col < 0 || col >= W || row < 0 || row >= state.R || q >= N) return;
    const pixel = state.pixelAt ? state.pixelAt[q] : q, m = state.maps, out = $("against-readout");
    const slot = (pixel + N - 4) % N;
    out.textContent = "pixel " + pixel + " (row " + row + ", column " + col + ") · shift " + fmt(m.shift[q], 2) +
      " ADC counts · ratio " + fmt(m.ratio[q], 3) + " · reference pedestal " + fmt(m.pedestal[q], 1) +
      " ADC counts, noise " + fmt(m.noise[q], 2) + " ADC counts";
    Object.assign(out.dataset, { slot: String(slot), pixel: String(pixel), shift: String(m.shift[q]),
      ratio: String(m.ratio[q]), refPedestal: String(m.pedestal[q]), refNoise: String(m.noise[q]) });
  }
  for (const id of ["against-shift", "against-ratio"]) $(id).addEventListener("mousemove", hover);

  $("set-reference").addEventListener("click", async () => {
    const id = body.dataset.selectedId;
    if (!id) return;
    try {
      const r = await window.pixChange("/api/reference?name=" + id);
      $("against-note").textContent = r.text;
      body.dataset.referenceSet = r.ok ? "yes" : "no";
      state.added = -1;  // compared anew
    } catch (e) { /* the link state shows it */ }
  });

  async function poll() {
    if (!state.pixelAt) await geometry();
    const name = body.dataset.selected, id = body.dataset.selectedId;
    const f = (window.pixFiles || []).find((x) => x.name === name);
    const frames = f && !["map", "mask"].includes(f.kind);
    $("against").hidden = !frames;
    if (frames) {
      try {
        const r = await fetch("/api/against?name=" + id, { cache: "no-store" });
        if (r.ok) {
          const a = await r.json();
          render(a);
          if (a.added !== state.added || name !== state.name) {
            state.added = a.added; state.name = name;
            await maps(id, a);
            const v = await (await fetch("/api/views?name=" + id, { cache: "no-store" })).json();
            drawHistogram(v && v.histograms ? v.histograms.all : null, a.reference_histogram);
            $("against-histogram-caption").textContent = "the values of all " + v.added +
              " frames so far, over the reference's";
          }
        } else {
          $("against-note").textContent = (await r.text()).trim();
          $("against-verdicts").replaceChildren();
          $("against-maps").hidden = true;
          state.maps = null; state.added = -1;
          body.dataset.againstVerdict = "";
        }
      } catch (e) { /* the link state shows it */ }
    }
    setTimeout(poll, 2000);
  }
  poll();
})();
