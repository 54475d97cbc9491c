"use strict";
// The run control panel of daq_monitor --control: start and stop a run, run a plan, change the
// card's configuration between runs, the latest actions. Every change is a POST carrying the
// login's CSRF token, which only this page can read.
(function () {
  const ctl = { csrf: "", state: null, configs: [], ended: "" };
  const $ = (id) => document.getElementById(id);
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  const panel = el("section");
  panel.id = "control";
  panel.innerHTML = `
<h2>Run control <span class="dim" id="ctl-login"></span></h2>
<div id="ctl-run">
  <select id="ctl-program" aria-label="program"></select>
  <input id="ctl-args" placeholder="operands" aria-label="operands" size="24">
  <input id="ctl-note" placeholder="note" aria-label="note" size="30">
  <button id="ctl-start">start</button>
  <button id="ctl-stop">stop</button>
</div>
<p id="ctl-state" class="dim"></p>
<p id="ctl-last" class="dim"></p>
<p id="ctl-message" role="status"></p>
<ul id="ctl-alarms" class="problem"></ul>
<h3>Plans</h3>
<ul id="ctl-plans"></ul>
<p id="ctl-plan-state" class="dim"></p>
<button id="ctl-plan-stop" hidden>stop the plan</button>
<h3>The card's configuration</h3>
<div>
  <select id="ctl-config-name" aria-label="configuration file"></select>
  <button id="ctl-config-save">save</button>
  <span id="ctl-config-problem" class="dim"></span>
</div>
<textarea id="ctl-config-text" rows="10" cols="80" spellcheck="false" aria-label="configuration"></textarea>
<pre id="ctl-config-diff" class="messages"></pre>
<h4>History by hash</h4>
<ul id="ctl-config-history"></ul>
<pre id="ctl-config-version" class="messages" hidden></pre>
<h3>Latest actions</h3>
<table><thead><tr><th>When</th><th>What</th><th>Detail</th><th>From</th><th>Login</th></tr></thead>
<tbody id="ctl-actions"></tbody></table>`;
  // Across the page's grid, above the files and the file shown.
  panel.style.gridColumn = "1 / -1";
  panel.style.order = "-2";
  document.querySelector("main").prepend(panel);

  function message(text, bad) {
    $("ctl-message").textContent = text;
    $("ctl-message").className = bad ? "problem" : "whole";
  }

  async function post(path, body) {
    const r = await fetch(path, {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": ctl.csrf },
      body: JSON.stringify(body || {}),
    });
    const text = await r.text();
    let shown = text.trim();
    if (r.ok) {
      try { shown = JSON.parse(text).message; } catch (e) { /* as it is */ }
    }
    message(shown, !r.ok);
    await refresh();
    return r.ok;
  }

  function command(p, args) { return [p].concat(args || []).join(" "); }

  function renderState(s) {
    ctl.state = s;
    ctl.csrf = s.csrf;
    $("ctl-login").textContent = "(login " + s.session + ")";
    const select = $("ctl-program");
    if (!select.options.length) {
      for (const p of s.programs) {
        const o = el("option", p.name + (p.operands ? " " + p.operands : ""));
        o.value = p.name;
        select.append(o);
      }
    }
    const st = $("ctl-state");
    if (s.running) {
      st.textContent = (s.running.stopping ? "stopping: " : "running: ") + command(s.running.program, s.running.args) +
        " (daq_run pid " + s.running.pid + ", since " + s.running.since + ")";
      st.dataset.state = s.running.stopping ? "stopping" : "running";
    } else if (s.holder) {
      st.textContent = "the directory is held by " + s.holder + (s.holder_ours ? "" : " (not started from the page)");
      st.dataset.state = "held";
    } else {
      st.textContent = "nothing runs";
      st.dataset.state = "idle";
    }
    const last = $("ctl-last");
    // A run that ended may have run with a version the history did not show yet; an edit going
    // on is kept.
    const ended = s.last ? s.last.ended : "";
    if (ended !== ctl.ended) {
      ctl.ended = ended;
      const c = current();
      loadConfigs(!!c && $("ctl-config-text").value !== (c.content === null ? "" : c.content));
    }
    if (s.last) {
      last.textContent = "last: " + command(s.last.program, s.last.args) + ": " +
        (s.last.complete ? "complete" : "not complete (" + s.last.why + ")") + ", status " + s.last.status +
        (s.last.run !== null ? ", run " + s.last.run : "") + ", ended " + s.last.ended;
      last.dataset.complete = String(s.last.complete);
      last.dataset.status = String(s.last.status);
      last.dataset.run = s.last.run === null ? "" : String(s.last.run);
    }
    const plans = $("ctl-plans");
    plans.replaceChildren();
    for (const p of s.plans) {
      const li = el("li");
      li.dataset.plan = p.name;
      const b = el("button", "run " + p.name);
      b.disabled = !!p.error;
      b.addEventListener("click", () => post("/api/control/plan/start", { name: p.name }));
      li.append(b, el("span", p.error ? " " + p.error : " " + p.steps.length + " steps", p.error ? "problem" : "dim"));
      plans.append(li);
    }
    const ps = $("ctl-plan-state");
    if (s.plan) {
      const step = s.plan.steps[Math.min(s.plan.at, s.plan.steps.length - 1)];
      const what = step ? (step.pause !== undefined ? "pause " + step.pause + " s" : command(step.program, step.args)) : "";
      ps.textContent = "plan " + s.plan.name + ": " + s.plan.state +
        (s.plan.state === "running" ? ", step " + (s.plan.at + 1) + " of " + s.plan.steps.length + " (" + what + ")" +
          (s.plan.pause_left ? ", " + s.plan.pause_left + " s left" : "") : "") +
        (s.plan.message ? ": " + s.plan.message : "");
      ps.dataset.state = s.plan.state;
      ps.dataset.at = String(s.plan.at);
    }
    $("ctl-plan-stop").hidden = !(s.plan && s.plan.state === "running");
    $("ctl-alarms").replaceChildren(...s.alarms.map((a) => el("li", a)));
    const rows = $("ctl-actions");
    rows.replaceChildren();
    for (const a of s.actions) {
      const tr = el("tr");
      tr.append(el("td", a.when), el("td", a.what), el("td", a.detail), el("td", a.address), el("td", a.session));
      rows.append(tr);
    }
  }

  // ---- the configuration: the file as it is, the text being edited, a line diff between them
  function diff(a, b) {
    const x = a.split("\n"), y = b.split("\n");
    const n = x.length, m = y.length;
    if (n * m > 4e6) return "(too long to compare)";
    const len = Array.from({ length: n + 1 }, () => new Uint16Array(m + 1));
    for (let i = n - 1; i >= 0; --i)
      for (let j = m - 1; j >= 0; --j)
        len[i][j] = x[i] === y[j] ? len[i + 1][j + 1] + 1 : Math.max(len[i + 1][j], len[i][j + 1]);
    const out = [];
    let i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && x[i] === y[j]) { ++i; ++j; }
      else if (j < m && (i === n || len[i][j + 1] >= len[i + 1][j])) out.push("+ " + y[j++]);
      else out.push("- " + x[i++]);
    }
    return out.join("\n");
  }
  function current() { return ctl.configs.find((c) => c.name === $("ctl-config-name").value); }
  function showDiff() {
    const c = current();
    $("ctl-config-diff").textContent = c && c.content !== null ? diff(c.content, $("ctl-config-text").value) : "";
  }
  function renderConfig(c, keepText) {
    $("ctl-config-problem").textContent = c.problem || (c.exists ? c.hash : "no such file yet");
    if (!keepText) $("ctl-config-text").value = c.content === null ? "" : c.content;
    $("ctl-config-text").disabled = c.exists && c.content === null;
    const list = $("ctl-config-history");
    list.replaceChildren();
    for (const v of c.history) {
      const li = el("li");
      li.dataset.hash = v.hash;
      const b = el("button", v.hash.slice(9, 25));
      b.title = v.hash;
      b.addEventListener("click", async () => {
        const r = await fetch("/api/control/version?hash=" + encodeURIComponent(v.hash), { cache: "no-store" });
        const box = $("ctl-config-version");
        box.hidden = false;
        box.textContent = r.ok ? (await r.json()).content : (await r.text()).trim();
      });
      li.append(b, el("span", " " + v.seen + (v.hash === c.hash ? " (the file now)" : ""), "dim"));
      list.append(li);
    }
    showDiff();
  }
  async function loadConfigs(keepText) {
    const r = await fetch("/api/control/config", { cache: "no-store" });
    if (!r.ok) return;
    ctl.configs = (await r.json()).files;
    const select = $("ctl-config-name");
    if (!select.options.length)
      for (const c of ctl.configs) {
        const o = el("option", c.name);
        o.value = c.name;
        select.append(o);
      }
    const c = current();
    if (c) renderConfig(c, keepText);
  }

  async function refresh() {
    try {
      const r = await fetch("/api/control/state", { cache: "no-store" });
      if (r.ok) renderState(await r.json());
      else if (r.status === 401)
        message("logged out (the monitor was started again?): open the login URL that daq_monitor printed", true);
    } catch (e) { /* the connection's state shows above */ }
  }

  $("ctl-start").addEventListener("click", () => {
    const args = $("ctl-args").value.trim().split(/\s+/).filter((w) => w.length);
    post("/api/control/start", { program: $("ctl-program").value, args, note: $("ctl-note").value });
  });
  $("ctl-stop").addEventListener("click", () => post("/api/control/stop"));
  $("ctl-plan-stop").addEventListener("click", () => post("/api/control/plan/stop"));
  $("ctl-config-name").addEventListener("change", () => loadConfigs(false));
  $("ctl-config-text").addEventListener("input", showDiff);
  $("ctl-config-save").addEventListener("click", async () => {
    const c = current();
    if (!c) return;
    if (await post("/api/control/config", { name: c.name, content: $("ctl-config-text").value, base: c.hash }))
      await loadConfigs(false);
  });

  refresh();
  loadConfigs(false);
  setInterval(refresh, 1000);
})();
