// The devhost page: health and each device's state from /health, devices from /devices, the active alarms
// from /alarms, readings from /health at open and live from /events, plots from the history.
// With a token, open the page as /#token=TOKEN (kept for the tab, taken out of the address) or enter it.
"use strict";

const state = {
  token: sessionStorage.getItem("devhost-token") || "",
  devices: [],
  health: null,          // the last /health answer
  latest: "",            // the host's latest time seen, "YYYY-MM-DDTHH:MM:SS"
  markers: [],           // {at: Date, kind: "ao_report"|"alarm"|"alarm_clear", device}
  plot: null,
};
window.devhostPlot = {};  // what the plot shows: from, rows, device

(function takeTokenFromAddress() {
  const m = location.hash.match(/token=([^&]+)/);
  if (m) {
    state.token = decodeURIComponent(m[1]);
    sessionStorage.setItem("devhost-token", state.token);
    history.replaceState(null, "", location.pathname + location.search);
  }
})();

const $ = (id) => document.getElementById(id);

function setStatus(text, bad) {
  $("status").textContent = text;
  $("status").classList.toggle("bad", !!bad);
}

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (state.token) headers["Authorization"] = "Bearer " + state.token;
  const res = await fetch(path, Object.assign({}, options, { headers }));
  if (res.status === 401) {
    $("token-form").hidden = false;
    setStatus("the host wants a token", true);
    throw new Error("401");
  }
  return res;
}

// Host times ("2026-12-11 14:01:13" or with "T" and milliseconds) as local Dates, and back.
function parseTime(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)/.exec(text || "");
  return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
}
function formatTime(d) {
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
function noteTime(text) {
  const t = (text || "").replace(" ", "T").slice(0, 19);
  if (t.length === 19 && t > state.latest) state.latest = t;
}

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- Devices

async function loadDevices() {
  try {
    const res = await api("/devices");
    if (!res.ok) throw new Error("HTTP " + res.status);
    const body = await res.json();
    state.devices = body.devices;
    renderDevices();
  } catch (e) {
    if (e.message !== "401") setStatus("devices: " + e.message, true);
  }
}

function healthOf(name) {
  return ((state.health && state.health.devices) || []).find((d) => d.name === name);
}

function renderDevices() {
  const tbody = $("devices").tBodies[0];
  tbody.replaceChildren();
  for (const d of state.devices) {
    noteTime(d.lastRecord);
    const row = el("tr", { "data-device": d.name });
    const health = healthOf(d.name);
    const deviceState = health ? health.state : "";
    const cells = [d.name, deviceState || "—", d.line, d.slave, d.polls, d.rounds, d.errors, d.lastRecord || "—"];
    const names = ["name", "state", "line", "slave", "polls", "rounds", "errors", "last-record"];
    const heads = [...$("devices").tHead.rows[0].cells].map((th) => th.textContent);
    cells.forEach((c, i) => row.appendChild(el("td", { class: names[i], "data-label": heads[i] }, String(c))));
    const cell = row.querySelector("td.state");
    cell.setAttribute("data-state", deviceState);
    if (deviceState && deviceState !== "online") cell.classList.add("bad");
    tbody.appendChild(row);
    readingsBlock(d.name);
  }
  for (const select of [$("plot-device"), $("write-device")]) {
    const chosen = select.value;
    if (select.options.length !== state.devices.length) {
      select.replaceChildren(...state.devices.map((d) => el("option", { value: d.name }, d.name)));
      if (chosen) select.value = chosen;
    }
  }
}

// ---- Health: 200 or 503, each with the reasons and every device's state and last readings

async function loadHealth() {
  try {
    const res = await api("/health");
    if (res.status !== 200 && res.status !== 503) throw new Error("HTTP " + res.status);
    state.health = await res.json();
  } catch (e) {
    if (e.message === "401") return;
    state.health = { status: "unknown", reasons: [{ reason: "unreachable", text: "health: " + e.message }], devices: [] };
  }
  const h = state.health;
  $("health").textContent = h.status;
  $("health").className = "health " + (h.status === "ok" ? "ok" : "bad");
  $("health-reasons").replaceChildren(...h.reasons.map((r) => el("li", { "data-reason": r.reason }, r.text)));
  // The last readings shown at once; live ones from /events take over.
  for (const d of h.devices || []) {
    const tiles = readingsBlock(d.name).querySelector(".tiles");
    if (!tiles.children.length && d.readings && Object.keys(d.readings).length) showReadings({ device: d.name, readings: d.readings });
  }
}

// ---- Readings

function readingsBlock(device) {
  const id = "readings-" + device;
  let block = document.getElementById(id);
  if (!block) {
    block = el("div", { id, class: "device-readings" });
    block.appendChild(el("h3", {}, device));
    block.appendChild(el("div", { class: "tiles" }));
    $("readings").appendChild(block);
  }
  return block;
}

function showReadings(event) {
  const tiles = readingsBlock(event.device).querySelector(".tiles");
  tiles.replaceChildren();
  for (const [name, value] of Object.entries(event.readings || {})) {
    const tile = el("span", { class: "tile" });
    tile.appendChild(document.createTextNode(name));
    tile.appendChild(el("b", { class: "reading", "data-device": event.device, "data-reading": name }, String(value)));
    tiles.appendChild(tile);
  }
}

// ---- Events

const shown = new Set(["ao_report", "alarm", "alarm_clear", "error", "control"]);

function takeEvent(event) {
  noteTime(event.time);
  if (event.event === "readings") {
    showReadings(event);
    return;
  }
  if (!shown.has(event.event)) return;
  if (event.event === "alarm" || event.event === "alarm_clear") loadAlarms();
  if (["ao_report", "alarm", "alarm_clear"].includes(event.event)) {
    state.markers.push({ at: parseTime(event.time), kind: event.event, device: event.device });
    if (state.markers.length > 5000) state.markers.shift();
    if (state.plot) state.plot.updateOptions({});
  }
  const list = $("events");
  const { event: kind, time, device, ...rest } = event;
  const item = el("li", { class: kind.startsWith("alarm") ? "alarm" : kind }, `${time} ${kind} ${device || ""} ${JSON.stringify(rest)}`);
  list.insertBefore(item, list.firstChild);
  while (list.children.length > 100) list.removeChild(list.lastChild);
}

// "/events" read with fetch, so that the token can go in a header (EventSource sends none).
async function followEvents() {
  for (;;) {
    try {
      const res = await api("/events", { headers: { Accept: "text/event-stream" } });
      if (!res.ok) throw new Error("HTTP " + res.status);
      setStatus("live");
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const chunk = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of chunk.split("\n")) {
            if (!line.startsWith("data: ")) continue;
            try { takeEvent(JSON.parse(line.slice(6))); } catch (e) { /* a line that is not JSON is skipped */ }
          }
        }
      }
      setStatus("event stream ended; reconnecting", true);
    } catch (e) {
      if (e.message === "401") return;
      setStatus("event stream: " + e.message + "; reconnecting", true);
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// ---- Plot: one point per history row of the window

const kMarkerColours = { ao_report: "rgba(40,90,200,.35)", alarm: "rgba(200,30,30,.7)", alarm_clear: "rgba(30,140,50,.7)" };

async function historyRows(device, from) {
  // Pages of the largest size the host answers, each from the last time of the one before.
  const rows = [];
  let since = from, lastId = 0;
  for (let page = 0; page < 100; ++page) {
    const res = await api(`/devices/${encodeURIComponent(device)}/history?from=${encodeURIComponent(since)}&limit=10000`);
    if (!res.ok) throw new Error("history: HTTP " + res.status);
    const body = await res.json();
    const fresh = body.rows.filter((r) => r.id > lastId);
    rows.push(...fresh);
    if (body.rows.length < 10000 || fresh.length === 0) break;
    lastId = fresh[fresh.length - 1].id;
    since = fresh[fresh.length - 1].time.replace(" ", "T");
  }
  return rows;
}

async function loadPlot() {
  const device = $("plot-device").value;
  if (!device) return;
  const seconds = Number($("plot-window").value);
  const anchor = parseTime(state.latest) || new Date();
  const from = formatTime(new Date(anchor.getTime() - seconds * 1000));
  try {
    const rows = await historyRows(device, from);
    // The curves are the readings the host decoded from the rows, whatever the device's record.
    const decoded = rows.filter((r) => r.readings);
    const names = [...new Set(decoded.flatMap((r) => Object.keys(r.readings)))];
    const data = decoded.map((r) => [parseTime(r.time), ...names.map((k) => (k in r.readings ? r.readings[k] : null))]);
    window.devhostPlot = { device, from, rows: rows.length, points: data.length };
    $("plot-info").textContent = `${data.length} rows since ${from.replace("T", " ")}`;
    if (data.length === 0) {
      if (state.plot) { state.plot.destroy(); state.plot = null; }
      $("plot").textContent = "no rows in this window";
      return;
    }
    const options = {
      labels: ["time", ...names],
      legend: "always",
      labelsSeparateLines: false,
      drawPoints: data.length < 500,
      underlayCallback: drawMarkers,
    };
    if (state.plot && state.plot.device === device) {
      state.plot.updateOptions(Object.assign({ file: data }, options));
    } else {
      if (state.plot) state.plot.destroy();
      $("plot").textContent = "";
      state.plot = new Dygraph($("plot"), data, options);
      state.plot.device = device;
    }
  } catch (e) {
    if (e.message !== "401") $("plot-info").textContent = e.message;
  }
}

// AO reports and alarms as vertical lines behind the curves.
function drawMarkers(canvas, area, g) {
  const [lo, hi] = g.xAxisRange();
  for (const m of state.markers) {
    if (!m.at || m.device !== g.device) continue;
    const t = m.at.getTime();
    if (t < lo || t > hi) continue;
    const x = g.toDomXCoord(t);
    canvas.fillStyle = kMarkerColours[m.kind];
    canvas.fillRect(x - (m.kind === "ao_report" ? 0.5 : 1), area.y, m.kind === "ao_report" ? 1 : 2, area.h);
  }
}

// The active alarms as the history keeps them, with their level and since when; those active when the page
// opened also mark the plot.
let alarmsMarked = false;
async function loadAlarms() {
  try {
    const res = await api("/alarms");
    if (!res.ok) throw new Error("HTTP " + res.status);
    const alarms = await res.json();
    const tbody = $("alarms").tBodies[0];
    const heads = [...$("alarms").tHead.rows[0].cells].map((th) => th.textContent);
    const names = ["device", "name", "level", "since", "value", "limit", "signal"];
    tbody.replaceChildren();
    for (const a of alarms) {
      const row = el("tr", { "data-device": a.device, "data-signal": a.signalId, "data-kind": a.kind });
      const cells = [a.device, `${a.name} (${a.kind})`, a.level, a.since, a.value, a.limit, a.signalId];
      cells.forEach((c, i) => row.appendChild(el("td", { class: names[i], "data-label": heads[i] }, String(c))));
      tbody.appendChild(row);
      if (!alarmsMarked) state.markers.push({ at: parseTime(a.since), kind: "alarm", device: a.device });
    }
    if (!alarms.length) tbody.appendChild(el("tr", { class: "none" })).appendChild(el("td", { colspan: names.length }, "none"));
    alarmsMarked = true;
  } catch (e) {
    if (e.message === "401") return;
    const row = el("tr");
    row.appendChild(el("td", { colspan: 7 }, "alarms: " + e.message));
    $("alarms").tBodies[0].replaceChildren(row);
  }
}

// ---- Register writes

const kOutcomes = { "1": "confirmed", "3": "wrong echo", "-1": "no reply" };

async function writeRegisters(e) {
  e.preventDefault();
  const out = $("write-outcome");
  const device = $("write-device").value;
  const address = $("write-address").value;
  const values = $("write-values").value.split(/[\s,]+/).filter((v) => v !== "").map(Number);
  out.className = "outcome";
  out.removeAttribute("data-outcome");
  out.textContent = "writing…";
  try {
    const res = await api(`/devices/${encodeURIComponent(device)}/registers/${encodeURIComponent(address)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(values),
    });
    const body = await res.json();
    if (!res.ok) {
      out.textContent = `refused: ${body.error}`;
      out.classList.add("bad");
      return;
    }
    const outcome = body.outcome === null ? "none" : String(body.outcome);
    out.setAttribute("data-outcome", outcome);
    out.textContent = `outcome ${outcome}${kOutcomes[outcome] ? " (" + kOutcomes[outcome] + ")" : ""}, result ${body.result}`;
    out.classList.add(outcome === "1" ? "ok" : "bad");
  } catch (err) {
    if (err.message !== "401") {
      out.textContent = err.message;
      out.classList.add("bad");
    }
  }
}

// ---- Start

$("token-form").addEventListener("submit", (e) => {
  e.preventDefault();
  state.token = $("token").value.trim();
  sessionStorage.setItem("devhost-token", state.token);
  $("token-form").hidden = true;
  start();
});
$("write-form").addEventListener("submit", writeRegisters);
$("plot-reload").addEventListener("click", loadPlot);
$("plot-window").addEventListener("change", loadPlot);
$("plot-device").addEventListener("change", loadPlot);

let timers = [];
async function start() {
  timers.forEach(clearInterval);
  await loadHealth();
  await loadDevices();
  if (!state.devices.length) return;
  await loadAlarms();
  followEvents();
  await loadPlot();
  const refresh = async () => { await loadHealth(); await loadDevices(); };
  timers = [setInterval(refresh, 2000), setInterval(loadAlarms, 10000), setInterval(loadPlot, 30000)];
}
start();
