"use strict";
const $ = (id) => document.getElementById(id);
const body = document.body;
const view = { selected: null, follow: true, files: [], framesFirst: -1, updates: 0, lastOk: Date.now(), shown: -1 };

function bytes(n) {
  if (n < 1024) return n + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let v = n, u = -1;
  do { v /= 1000; ++u; } while (v >= 1000 && u < units.length - 1);
  return v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0) + " " + units[u];
}
function fixed(x, digits) { return x === null || x === undefined ? "–" : Number(x).toFixed(digits); }
function general(x) {
  if (x === null || x === undefined) return "–";
  const a = Math.abs(x);
  return a !== 0 && (a < 0.01 || a >= 1e6) ? x.toExponential(2) : x.toFixed(a < 10 ? 2 : a < 1000 ? 1 : 0);
}
function stateClass(s) { return s === "whole" ? "whole" : s === "writing" ? "writing" : s === "damaged" ? "damaged" : "cut"; }
function verdictClass(v) { return v && v.verdict ? "v-" + v.verdict.replace(" ", "-") : "dim"; }
const burst = (f) => f.kind === "burst-text" || f.kind === "burst-sparse";
// Frames, or events and frames of a burst file; a map's values, a mask's pixels.
function count(f) {
  if (f.holds_frames) return f.events !== f.frames ? f.events + " ev, " + f.frames : String(f.frames);
  return f.values + (f.kind === "map" ? " values" : " pixels");
}
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
async function getJSON(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}
function linkState(ok) {
  if (ok) view.lastOk = Date.now();
  const lost = Date.now() - view.lastOk > 3000;
  $("link").textContent = lost ? "connection lost: the figures below are stale" : "live";
  $("link").className = "link " + (lost ? "lost" : "whole");
  window.pixViews.lost(lost);
}

// ---- the file list: newest first, the current run pinned at the top, filtered by name
function renderFiles(data) {
  $("dir").textContent = data.dir;
  const rows = $("file-rows");
  rows.replaceChildren();
  const filter = $("files-filter").value.trim().toLowerCase();
  const live = (f) => !!f.verdict && (f.verdict.verdict === "running" || f.verdict.verdict === "stalled");
  const pinned = (f) => f.id === view.selected || live(f);
  const list = data.files.filter((f) => !filter || f.name.toLowerCase().includes(filter) || pinned(f));
  list.sort((a, b) => (pinned(b) - pinned(a)) || (b.mtime_ns - a.mtime_ns) || (a.name < b.name ? -1 : 1));
  for (const f of list) {
    const tr = el("tr");
    tr.dataset.id = f.id;
    tr.dataset.name = f.name;
    tr.classList.toggle("selected", f.id === view.selected);
    tr.classList.toggle("pinned", pinned(f));
    const name = el("td", f.name, "name");
    name.title = f.name;
    const v = f.verdict;
    tr.append(name, el("td", v && v.text ? v.text : "", verdictClass(v)), el("td", f.kind), el("td", count(f), "num"),
              el("td", f.state + (f.growing ? " ↑" : ""), stateClass(f.state)), el("td", bytes(f.size), "num"));
    if (f.problem) tr.title = f.problem;
    tr.addEventListener("click", () => { view.follow = false; select(f.id); });
    rows.append(tr);
  }
  if (!list.length) {
    const tr = el("tr");
    const td = el("td", data.files.length ? "no file matches the filter" : "no file of a known kind yet", "dim");
    td.colSpan = 6;
    tr.append(td);
    rows.append(tr);
  }
  $("files-note").textContent = data.gone ? "The directory is gone (deleted or moved away); waiting for it to come back." :
    (data.truncated ? "The newest " + data.files.length + " of " + data.known + " files are listed. " : "") +
    (filter ? list.length + " of " + data.files.length + " files shown." : "");
  $("files-note").className = data.gone ? "lost" : "dim";
  $("follow").disabled = view.follow;
  $("log").hidden = !data.log;
}
$("files-filter").addEventListener("input", () => { if (view.lastFiles) renderFiles(view.lastFiles); });
// Files are chosen by id: the name's bytes percent-encoded, which carries every name whole.
function select(id) {
  if (id === view.selected) return;
  view.selected = id;
  view.framesFirst = -1;
  view.shown = -1;
  view.last = null;
  const known = view.files.find((f) => f.id === id);
  body.dataset.selectedId = id || "";
  body.dataset.selected = known ? known.name : "";
  body.dataset.framesFirst = "-1";
  for (const tr of $("file-rows").children) tr.classList.toggle("selected", tr.dataset.id === id);
  $("follow").disabled = view.follow;
  pollStatus(true);
}
async function pollFiles() {
  try {
    const data = await getJSON("/api/files");
    view.files = data.files;
    window.pixFiles = data.files;
    view.lastFiles = data;
    view.newest = data.selected;
    if (view.follow && data.selected && data.selected !== view.selected) select(data.selected);
    if (!view.selected && data.selected) select(data.selected);
    renderFiles(data);
    linkState(true);
  } catch (e) { linkState(false); }
  setTimeout(pollFiles, 1000);
}
$("follow").addEventListener("click", () => { view.follow = true; pollFiles(); });

// ---- the selected file
function figure(label, value, cls) {
  const d = el("div", undefined, "figure");
  d.append(el("span", label, "label"), el("span", value, "value" + (cls ? " " + cls : "")));
  return d;
}
function renderVerdict(s) {
  const v = s.verdict;
  $("verdict").textContent = v && v.text ? v.text : "";
  $("verdict").className = "verdict " + verdictClass(v);
  $("verdict-detail").textContent = v ? v.detail || "" : "";
  // Why the run ended, in the recorder's words, where it is seen at once.
  $("verdict-reason").textContent = v && v.reason ? v.reason : "";
  $("verdict-reason").hidden = !(v && v.reason);
  body.dataset.verdict = v && v.text ? v.text : "";
  const run = v && v.run;
  const messages = run ? (run.stdout_tail || "") + (run.stderr_tail ? (run.stdout_tail ? "\n" : "") + run.stderr_tail : "") : "";
  const pre = $("messages");
  pre.hidden = !messages;
  if (messages) {
    const lines = messages.replace(/\s+$/, "").split("\n");
    pre.textContent = "The recorder's last messages (run " + run.id + "):\n" + lines.slice(-12).join("\n");
    pre.scrollTop = pre.scrollHeight;  // the last message, which tells how it ended, in sight
  }
}
function renderStatus(s) {
  $("sel-name").textContent = s.name + " · " + s.kind;
  $("sel-name").className = "";
  renderVerdict(s);
  const figs = $("figures");
  figs.replaceChildren();
  if (s.holds_frames) {
    const frames = figure(burst(s) ? "events written (frames)" : "frames written",
                          burst(s) ? s.events + " (" + s.frames + ")" : String(s.frames));
    frames.querySelector(".value").id = "frames";
    const rate = burst(s) ? (s.fps === null ? null : s.fps / 5) : s.fps;
    figs.append(frames, figure(burst(s) ? "events/s" : "frames/s", fixed(rate, 1)), figure("MB/s", fixed(s.mbps, 1)),
                figure("size", bytes(s.size)));
  } else {
    figs.append(figure(s.kind === "map" ? "values" : "pixels", String(s.values)), figure("size", bytes(s.size)));
  }
  figs.append(figure("growing", s.growing ? "yes" : "no (" + general(s.age) + " s)", s.growing ? "whole" : "dim"),
              figure("state", s.state, stateClass(s.state)));
  if (s.holds_frames && s.latest >= 0) {
    const l = s.latest_stats;
    // A raw frame's RMS is mostly the spread of the pedestals across pixels, not noise.
    figs.append(figure("latest frame: mean / RMS across pixels", general(l.mean) + " / " + general(l.rms)));
    if (s.common_noise > 0) figs.append(figure("noise (median pixel RMS over the run)", general(s.common_noise)));
  }
  $("problem").textContent = s.problem || "";
  $("problem").className = "problem" + (s.state === "writing" ? " dim" : "");
  // The list's row of the file follows the newer figures.
  for (const tr of $("file-rows").children) {
    if (tr.dataset.id !== s.id || tr.children.length < 6) continue;
    tr.children[1].textContent = s.verdict && s.verdict.text ? s.verdict.text : "";
    tr.children[1].className = verdictClass(s.verdict);
    tr.children[3].textContent = count(s);
    tr.children[4].textContent = s.state + (s.growing ? " ↑" : "");
    tr.children[4].className = stateClass(s.state);
    tr.children[5].textContent = bytes(s.size);
  }

  body.dataset.frames = String(s.holds_frames ? s.frames : s.values);
  if (view.framesFirst < 0) { view.framesFirst = s.holds_frames ? s.frames : s.values; }
  body.dataset.framesFirst = String(view.framesFirst);
  body.dataset.updates = String(++view.updates);
  window.pixViews.status(s);
  renderHot(s);
}
const channelNames = (flags) => [4, 2, 1].map((bit, c) => (flags & bit ? String(c) : null)).filter((x) => x !== null).join(", ");
function renderHot(s) {
  const box = $("hot");
  box.replaceChildren();
  if (s.holds_frames) return;
  const table = el("table");
  const head = el("tr");
  if (s.kind === "map") {
    box.append(el("p", "Channel " + s.channel + ": mean " + general(s.stats.mean) + ", RMS " + general(s.stats.rms) +
                       ", min " + general(s.stats.min) + ", max " + general(s.stats.max) +
                       (s.nan ? ", " + s.nan + " NaN" : "") + ". The noisiest pixels:", "dim"));
    head.append(el("th", "pixel", "num"), el("th", "noise (ADC counts)", "num"), el("th", "channel"));
    table.append(head);
    for (const [p, v] of s.hot) {
      const tr = el("tr");
      tr.append(el("td", String(p), "num"), el("td", general(v), "num"), el("td", String(s.channel)));
      table.append(tr);
    }
  } else {
    box.append(el("p", s.values + " hot pixels; channel 0: " + s.channels[0] + ", channel 1: " + s.channels[1] +
                       ", channel 2: " + s.channels[2] + (s.hot.length < s.values ? " (the first " + s.hot.length + " listed)" : ""), "dim"));
    head.append(el("th", "pixel", "num"), el("th", "channels"));
    table.append(head);
    for (const [p, flags] of s.hot) {
      const tr = el("tr");
      tr.append(el("td", String(p), "num"), el("td", channelNames(flags)));
      table.append(tr);
    }
  }
  box.append(table);
}

// One status request at a time; choosing another file cuts the one waiting short.
let statusTimer = null, statusBusy = false, statusAgain = false, statusAbort = null;
async function pollStatus(now) {
  if (statusBusy) {
    if (now) { statusAgain = true; if (statusAbort) statusAbort.abort(); }
    return;
  }
  clearTimeout(statusTimer);
  statusBusy = true;
  const name = view.selected;
  if (name) {
    statusAbort = new AbortController();
    try {
      const r = await fetch("/api/status?name=" + name + "&after=" + view.shown,
                            { cache: "no-store", signal: statusAbort.signal });
      if (r.status === 404) {
        // Gone, or never there (a name in the address that no file has): back to the newest.
        if (name === view.selected) {
          view.follow = true;
          view.selected = null;
          $("follow").disabled = true;
          if (view.newest && view.newest !== name) select(view.newest);
        }
      } else {
        if (!r.ok) throw new Error(String(r.status));
        const s = await r.json();
        if (name === view.selected) {
          body.dataset.selected = s.name;
          view.shown = s.holds_frames ? s.frames : s.values;
          view.last = s;
          renderStatus(s);
        }
      }
      linkState(true);
    } catch (e) { if (e.name !== "AbortError") linkState(false); }
  }
  statusBusy = false;
  const soon = statusAgain;
  statusAgain = false;
  statusTimer = setTimeout(pollStatus, soon ? 0 : 250);  // at most four updates a second
}
setInterval(() => linkState(false), 1000);  // a silent server shows as lost too

async function pollLog() {
  if (!$("log").hidden) {
    try {
      const r = await fetch("/api/log", { cache: "no-store" });
      if (r.ok) {
        const pre = $("log-text");
        const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
        pre.textContent = await r.text();
        if (atEnd) pre.scrollTop = pre.scrollHeight;
      }
    } catch (e) { /* the link state shows it */ }
  }
  setTimeout(pollLog, 2000);
}

// The id of the file named by text: its bytes percent-encoded as the server does it. A % that
// begins no escape stands for itself, so a name typed by hand, or cut off, still makes an id.
function idOf(text) {
  const bytes = [];
  const utf8 = new TextEncoder();
  for (let i = 0; i < text.length; ++i) {
    if (text[i] === "%" && /^[0-9a-fA-F]{2}$/.test(text.substr(i + 1, 2))) {
      bytes.push(parseInt(text.substr(i + 1, 2), 16));
      i += 2;
    } else {
      const code = text.codePointAt(i);
      if (code > 0xffff) ++i;
      bytes.push(...utf8.encode(String.fromCodePoint(code)));
    }
  }
  let id = "";
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    id += /[A-Za-z0-9._~-]/.test(c) ? c : "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return id;
}
// A file named after # in the address is shown first (and kept): monitor/#rms0.dro. A name
// that no file has is let go at the first answer.
function fromAddress() {
  if (location.hash.length > 1) { view.follow = false; select(idOf(location.hash.slice(1))); }
}
fromAddress();
window.addEventListener("hashchange", fromAddress);
pollFiles();
pollStatus();
pollLog();

// A change asked of this monitor (acknowledge an alarm, set a reference): a POST without a body,
// with the run control login's CSRF token when the monitor has one. The answer's text.
async function change(path) {
  const headers = {};
  try {
    const s = await fetch("/api/control/state", { cache: "no-store" });
    if (s.ok) headers["X-CSRF-Token"] = (await s.json()).csrf;
  } catch (e) { /* no run control */ }
  const r = await fetch(path, { method: "POST", cache: "no-store", headers });
  return { ok: r.ok, text: (await r.text()).trim() };
}
window.pixChange = change;

// ---- alarms: the conditions the monitor keeps watch over (its own thread, page or none), shown
// at once in a banner and in the tab's title, with a tone when the user asks for one.
const pageTitle = document.title;
let alarmKeys = new Set();
function tone() {
  try {
    const a = new AudioContext(), o = a.createOscillator();
    o.frequency.value = 880;
    o.connect(a.destination);
    o.start();
    o.stop(a.currentTime + 0.3);
  } catch (e) { /* no sound here */ }
}
async function pollAlarms() {
  try {
    const r = await fetch("/api/alarms", { cache: "no-store" });
    if (r.ok) {
      const alarms = (await r.json()).alarms;
      const keys = new Set(alarms.map((a) => a.file + "\n" + a.condition + "\n" + a.raised));
      const fresh = [...keys].some((k) => !alarmKeys.has(k));
      alarmKeys = keys;
      const box = $("alarm-text"), shown = JSON.stringify(alarms);
      if (shown !== box.dataset.shown) box.replaceChildren();
      for (const a of shown !== box.dataset.shown ? alarms : []) {
        const line = el("div", "⚠ " + a.text + (a.acknowledged_by ? " (acknowledged by " + a.acknowledged_by + ")" : ""));
        if (!a.acknowledged_by) {
          const ack = el("button", "acknowledge");
          ack.className = "alarm-ack";
          ack.dataset.alarm = String(a.id);
          ack.addEventListener("click", () => change("/api/acknowledge?id=" + a.id));
          line.append(" ", ack);
        }
        box.append(line);
      }
      box.dataset.shown = shown;
      $("alarm-banner").hidden = alarms.length === 0;
      document.title = alarms.length ? "⚠ " + alarms.length + " alarm" + (alarms.length > 1 ? "s" : "") + " · " +
        pageTitle : pageTitle;
      body.dataset.alarms = alarms.map((a) => a.condition + ":" + a.file).join(" ");
      body.dataset.alarmsAcknowledged = alarms.filter((a) => a.acknowledged_by).map((a) => a.condition).join(" ");
      if (fresh && $("alarm-sound").checked) tone();
    }
  } catch (e) { /* the link state shows it */ }
  setTimeout(pollAlarms, 1000);
}
pollAlarms();
