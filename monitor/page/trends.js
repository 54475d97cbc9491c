"use strict";
// The trends across runs: the run catalogue's summaries against the time each run began (the
// pedestal and noise medians, the hot pixels, the rate), one colour per program, filtered by
// program, kind of file and label, the reference of each kind ringed. Asked for every 10 s.
(function () {
  const $ = (id) => document.getElementById(id), body = document.body;
  const colours = ["#4a90d9", "#ffd166", "#7bd88f", "#ff6b6b", "#c792ea", "#5fd7d7", "#f78c6c", "#d0d0d0"];
  const plots = [
    { field: "pedestal", title: "pedestal, median pixel", unit: "ADC counts" },
    { field: "noise", title: "noise, median pixel", unit: "ADC counts" },
    { field: "hot", title: "hot pixels", unit: "pixels" },
    { field: "rate", title: "rate", unit: "frames/s" },
  ];
  const canvases = plots.map((p) => {
    const c = document.createElement("canvas");
    c.width = 420; c.height = 220; c.id = "trend-" + p.field;
    $("trend-plots").append(c);
    return c;
  });
  let last = null;

  function fill(select, values) {
    const keep = select.value, have = [...select.options].map((o) => o.value);
    for (const v of values) if (!have.includes(v)) { const o = document.createElement("option"); o.value = o.textContent = v; select.append(o); }
    select.value = keep;
  }
  const when = (text) => Date.parse(text);
  function timeText(ms, span) {
    const d = new Date(ms), iso = d.toISOString();
    return span > 2 * 86400e3 ? iso.slice(5, 10) : span > 600e3 ? iso.slice(11, 16) : iso.slice(11, 19);
  }

  function draw(c, plot, rows, programs) {
    const g = c.getContext("2d"), W = c.width, H = c.height, left = 56, right = 12, top = 22, bottom = 40;
    g.clearRect(0, 0, W, H);
    g.fillStyle = "#e6e6e6"; g.font = "12px sans-serif"; g.textAlign = "left"; g.textBaseline = "top";
    g.fillText(plot.title + " (" + plot.unit + ")", left, 4);
    const pts = rows.filter((r) => Number.isFinite(r[plot.field]) && Number.isFinite(when(r.started)));
    if (!pts.length) { g.fillStyle = "#9aa1ad"; g.fillText("no run has this figure", left, H / 2); return 0; }
    let t0 = Math.min(...pts.map((r) => when(r.started))), t1 = Math.max(...pts.map((r) => when(r.started)));
    if (t1 - t0 < 1000) { t0 -= 30e3; t1 += 30e3; }
    let y0 = Math.min(...pts.map((r) => r[plot.field])), y1 = Math.max(...pts.map((r) => r[plot.field]));
    if (y1 - y0 < 1e-9) { y0 -= Math.max(1, Math.abs(y0) * 0.05); y1 += Math.max(1, Math.abs(y1) * 0.05); }
    const pad = (y1 - y0) * 0.08; y0 -= pad; y1 += pad;
    const px = (t) => left + ((t - t0) / (t1 - t0)) * (W - left - right);
    const py = (y) => top + (1 - (y - y0) / (y1 - y0)) * (H - top - bottom);
    g.strokeStyle = "#3a404b"; g.lineWidth = 1;
    g.strokeRect(left, top, W - left - right, H - top - bottom);
    g.fillStyle = "#9aa1ad"; g.font = "11px sans-serif";
    g.textAlign = "right"; g.textBaseline = "middle";
    for (let k = 0; k <= 4; ++k) {
      const y = y0 + (k / 4) * (y1 - y0);
      g.fillText(Math.abs(y1 - y0) < 10 ? y.toFixed(2) : String(Math.round(y)), left - 4, py(y));
    }
    g.textAlign = "center"; g.textBaseline = "top";
    // The time ticks: the first and the last held inside the plot's width, so that none overlap.
    for (let k = 0; k <= 3; ++k) {
      const t = t0 + (k / 3) * (t1 - t0);
      g.textAlign = k === 0 ? "left" : k === 3 ? "right" : "center";
      g.fillText(timeText(t, t1 - t0), px(t), H - bottom + 6);
    }
    g.textAlign = "center";
    g.fillText("run start (UTC)", (left + W - right) / 2, H - 16);
    for (const r of pts) {
      const x = px(when(r.started)), y = py(r[plot.field]);
      g.fillStyle = colours[Math.max(0, programs.indexOf(r.program)) % colours.length];
      g.beginPath(); g.arc(x, y, 3, 0, 2 * Math.PI); g.fill();
      if (r.reference) { g.strokeStyle = "#ffffff"; g.lineWidth = 1.5; g.beginPath(); g.arc(x, y, 6.5, 0, 2 * Math.PI); g.stroke(); }
    }
    return pts.length;
  }

  function render() {
    if (!last) return;
    const program = $("tr-program").value, key = $("tr-key").value, label = $("tr-label").value;
    const rows = last.rows.filter((r) => (!program || r.program === program) && (!key || r.key === key) &&
                                         (!label || r.label.includes(label)));
    const counts = plots.map((p, i) => draw(canvases[i], p, rows, last.programs));
    const refs = rows.filter((r) => r.reference).map((r) => "run " + r.run + " (" + r.key + ")");
    $("trends-note").textContent = rows.length + " summar" + (rows.length === 1 ? "y" : "ies") + " of " +
      last.rows.length + "; colours by program: " + last.programs.map((p, i) => p + " " + ["blue", "yellow", "green",
      "red", "violet", "cyan", "orange", "grey"][i % colours.length]).join(", ") +
      (refs.length ? "; ringed: the reference, " + refs.join(", ") : "; no reference among them");
    body.dataset.trendRuns = rows.map((r) => r.run).join(" ");
    body.dataset.trendPoints = String(counts[0]);
    body.dataset.trendReference = refs.join(" ");
  }
  for (const id of ["tr-program", "tr-key", "tr-label"]) $(id).addEventListener("input", render);

  async function poll() {
    try {
      const r = await fetch("/api/trends", { cache: "no-store" });
      if (r.ok) {
        last = await r.json();
        fill($("tr-program"), last.programs);
        fill($("tr-key"), last.keys);
        $("run-trends").hidden = last.rows.length === 0;
        render();
      } else {
        $("run-trends").hidden = true;
      }
    } catch (e) { /* the link state shows it */ }
    setTimeout(poll, 10000);
  }
  poll();
})();
