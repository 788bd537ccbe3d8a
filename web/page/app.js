"use strict";
// The page of one monitor: the Now view from live messages, History from the read API,
// Events as they come. Served by the site, the Site view takes the place of Now and History. Everything comes from this page's own server; nothing from outside.

const $ = (id) => document.getElementById(id);
const traces = new Map();  // tag -> the last strengths the live messages carried
const TRACE_LENGTH = 30;
const MOST_EVENTS = 200;
let socket = null;
let retry = null;
let shown = { head: [], rows: [] };  // what History shows, for its CSV
const charts = {};

function time(ms) { return new Date(ms).toLocaleString(); }
function clock(ms) { return new Date(ms).toLocaleTimeString(); }

// Tabs: click or arrow keys move between the views.
let tabs = ["now", "history", "events"];
let isSite = false;
function select(name) {
  for (const other of tabs) {
    const on = other === name;
    $("tab-" + other).setAttribute("aria-selected", on);
    $("tab-" + other).tabIndex = on ? 0 : -1;
    $("view-" + other).hidden = !on;
  }
  history.replaceState(null, "", "#" + name);
}
for (const name of ["now", "site", "history", "events"]) {
  const tab = $("tab-" + name);
  tab.addEventListener("click", () => select(name));
  tab.addEventListener("keydown", (e) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    const i = tabs.indexOf(name);
    const next = tabs[(i + step + tabs.length) % tabs.length];
    select(next);
    $("tab-" + next).focus();
  });
}

// The site has no single reader and no history of its own: its tabs are Site and Events.
function becomeSite() {
  if (isSite) return;
  isSite = true;
  tabs = ["site", "events"];
  for (const name of ["now", "history"]) { $("tab-" + name).hidden = true; $("view-" + name).hidden = true; }
  $("tab-site").hidden = false;
  select(tabs.includes(location.hash.slice(1)) ? location.hash.slice(1) : "site");
}

async function api(path) {
  const reply = await fetch(path, { credentials: "same-origin" });
  if (reply.status === 401) { askLogin(); throw new Error("log in first"); }
  const body = await reply.json();
  if (!reply.ok) throw new Error(body.error || reply.statusText);
  return body;
}

function askLogin() {
  $("login").hidden = false;
  for (const name of tabs) $("view-" + name).hidden = true;
  $("token").focus();
}

$("login").addEventListener("submit", async (e) => {
  e.preventDefault();
  $("login-error").textContent = "";
  const reply = await fetch("api/v1/login", {
    method: "POST", credentials: "same-origin",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "token=" + encodeURIComponent($("token").value),
  });
  if (!reply.ok) { $("login-error").textContent = "That token is not this monitor's."; return; }
  $("token").value = "";
  $("login").hidden = true;
  fromHash();
  start();
});

function showStatus(s) {
  $("reader").textContent = s.reader.device || "none yet";
  $("link").textContent = s.reader.link;
  $("rate").textContent = s.reports_per_second === null ? "-" : s.reports_per_second.toFixed(1);
  $("packets").textContent = s.packets;
  $("errors").textContent = s.errors;
  $("found").textContent = s.tags_found;
}

function traceSvg(values) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", "trace");
  svg.setAttribute("viewBox", "0 0 " + (TRACE_LENGTH - 1) + " 20");
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("aria-hidden", "true");
  const lo = Math.min(...values), hi = Math.max(...values);
  const points = values.map((v, i) => i + "," + (hi === lo ? 10 : 19 - (v - lo) * 18 / (hi - lo)));
  const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
  line.setAttribute("points", points.join(" "));
  svg.appendChild(line);
  return svg;
}

// A tag's number, and its name under it when it has one.
function tagCell(tag) {
  const cell = document.createElement("td");
  cell.textContent = tag.tag;
  if (tag.name) {
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = tag.name;
    cell.appendChild(name);
  }
  return cell;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const value of cells) {
    if (value instanceof Node) { tr.appendChild(value); continue; }
    const cell = document.createElement("td");
    cell.textContent = value;
    tr.appendChild(cell);
  }
  return tr;
}

function showSiteStatus(s) {
  const site = s.site;
  $("site-broker").textContent = site.broker;
  $("site-online").textContent = site.online + " of " + site.readers;
  $("site-reading").textContent = site.reading;
  $("site-tags").textContent = site.tags;
  $("site-gone").textContent = site.gone;
  $("site-bad").textContent = site.bad;
}

function showSiteTags(t) {
  const body = document.createDocumentFragment();
  for (const tag of t.tags) {
    const tr = row([tagCell(tag), tag.gone ? "gone" : tag.where, tag.gone ? "-" : tag.strength,
      clock(tag.since), tag.others.join(", ")]);
    tr.dataset.tag = tag.tag;
    if (tag.gone) tr.className = "gone";
    body.appendChild(tr);
  }
  $("site-where").replaceChildren(body);
  $("site-count").textContent = "(" + t.tags_known + ")";
  $("site-more").hidden = !t.truncated;
  $("site-more").textContent = "Showing the first " + t.tags.length + " of " + t.tags_known + ".";
}

function showReaders(r) {
  const body = document.createDocumentFragment();
  for (const reader of r.readers) {
    const online = reader.online === null ? "?" : reader.online ? "yes" : "no";
    body.appendChild(row([reader.name, online, reader.link || "?", reader.reports_per_second,
      reader.errors, reader.active_tags, reader.host || "-", reader.device || "-",
      reader.last_seen === null ? "-" : clock(reader.last_seen)]));
  }
  $("site-readers").replaceChildren(body);
}

function moveText(e) {
  const who = "tag " + e.tag + (e.name ? " (" + e.name + ")" : "");
  return who + ": " + (e.from === null ? "" : e.from + " ") + "\u2192 " + (e.to === null ? "gone" : e.to);
}

function addMove(e) {
  const item = document.createElement("li");
  item.className = "moved";
  item.dataset.tag = e.tag;
  item.dataset.time = Date.parse(e.time);
  item.textContent = clock(Number(item.dataset.time)) + "  " + moveText(e);
  const list = $("move-list");
  list.prepend(item);
  while (list.children.length > MOST_EVENTS) list.lastChild.remove();
}

function showTags(t) {
  const seen = new Set();
  const body = document.createDocumentFragment();
  for (const tag of t.tags) {
    seen.add(tag.tag);
    const trace = traces.get(tag.tag) || [];
    trace.push(tag.strength);
    if (trace.length > TRACE_LENGTH) trace.shift();
    traces.set(tag.tag, trace);
    const row = document.createElement("tr");
    row.dataset.tag = tag.tag;
    row.appendChild(tagCell(tag));
    for (const text of [tag.strength, tag.average]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    const cell = document.createElement("td");
    cell.appendChild(traceSvg(trace));
    row.appendChild(cell);
    body.appendChild(row);
  }
  for (const tag of traces.keys()) if (!seen.has(tag)) traces.delete(tag);
  $("present").replaceChildren(body);
  $("present-count").textContent = "(" + t.active + ")";
  $("present-more").hidden = !t.truncated;
  $("present-more").textContent = "Showing the first " + t.tags.length + " of " + t.active + ".";
}

// An event as the monitor tells it on MQTT: arrived, departed or missing.
function addEvent(e) {
  const item = document.createElement("li");
  const when = Date.parse(e.time);
  item.className = e.event;
  item.dataset.time = when;
  const who = e.event === "more" ? e.more + " more events" : "tag " + e.tag + (e.name ? " (" + e.name + ")" : "");
  const what = e.event === "arrived" ? "arrived" + (e.strength === undefined ? "" : ", strength " + e.strength)
    : e.event === "departed" ? "left after " + e.reports + " reports"
    : e.event === "missing" ? "missing" : "not shown";
  item.textContent = clock(when) + "  " + (e.event === "moved" ? moveText(e)
    : who + " " + what + (e.reader ? " at " + e.reader : ""));
  if (e.event === "moved") addMove(e);
  const list = $("event-list");
  list.prepend(item);
  while (list.children.length > MOST_EVENTS) list.lastChild.remove();
}

function live(word, up) {
  $("live").textContent = word;
  $("live").className = "badge " + (up ? "up" : "down");
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const base = location.pathname.replace(/[^/]*$/, "");
  socket = new WebSocket(scheme + location.host + base + "api/v1/events");
  socket.onopen = () => live("live", true);
  socket.onmessage = (m) => {
    const message = JSON.parse(m.data);
    if (message.type === "now") { showStatus(message.status); showTags(message.tags); }
    else if (message.type === "site") {
      showSiteStatus(message.status); showReaders(message.readers); showSiteTags(message.tags);
    }
    else if (message.type === "status") {
      if (message.status.site) showSiteStatus(message.status); else showStatus(message.status);
    }
    else if (message.type === "events") {
      message.events.forEach(addEvent);
      if (message.more) addEvent({ event: "more", more: message.more, time: new Date().toISOString() });
    }
  };
  socket.onclose = () => {
    live("reconnecting", false);
    clearTimeout(retry);
    retry = setTimeout(start, 2000);
  };
}

async function start() {
  try {
    const status = await api("api/v1/status");
    if (status.site) {
      becomeSite();
      showSiteStatus(status);
      showReaders(await api("api/v1/readers"));
      showSiteTags(await api("api/v1/tags?limit=500"));
    } else {
      showStatus(status);
      showTags(await api("api/v1/tags?limit=500"));
    }
    connect();
  } catch (error) {
    live(error.message, false);
  }
}

// History: a tag's visits and per-minute strength, and who was here between two times.
function lineChart(canvas, label, points, stepped) {
  if (typeof Chart === "undefined") return;
  if (charts[canvas]) charts[canvas].destroy();
  const style = getComputedStyle(document.documentElement);
  const fg = style.getPropertyValue("--fg").trim(), grid = style.getPropertyValue("--line").trim();
  const accent = style.getPropertyValue("--accent").trim();
  charts[canvas] = new Chart($(canvas), {
    type: "line",
    data: { datasets: [{ label, data: points, stepped, borderColor: accent, backgroundColor: accent,
      pointRadius: stepped ? 0 : 2, borderWidth: 2, spanGaps: false }] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false,
      plugins: { legend: { labels: { color: fg } } },
      scales: {
        // Chart.js 3 has no date adapter here: epoch milliseconds on a linear axis.
        x: { type: "linear", ticks: { color: fg, maxTicksLimit: 6, callback: (v) => clock(v) }, grid: { color: grid } },
        y: { ticks: { color: fg }, grid: { color: grid } },
      },
    },
  });
}

function fill(tbody, rows) {
  const body = document.createDocumentFragment();
  for (const cells of rows) {
    const row = document.createElement("tr");
    for (const text of cells) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
  $(tbody).replaceChildren(body);
}

const ms = (iso) => iso === null ? null : Date.parse(iso);

function visitCells(v) {
  return [time(ms(v.arrived)), v.departed === null ? "still here" : time(ms(v.departed)), v.reports];
}

$("tag-search").addEventListener("submit", async (e) => {
  e.preventDefault();
  $("history-error").textContent = "";
  const until = Date.now(), since = until - Number($("span").value);
  const tag = $("tag").value.trim();
  const range = "&since=" + since + "&until=" + until;
  try {
    const last = await api("api/v1/last?tag=" + encodeURIComponent(tag));
    const v = await api("api/v1/visits?limit=10000&tag=" + encodeURIComponent(tag) + range);
    const s = await api("api/v1/strength?limit=10000&tag=" + encodeURIComponent(tag) + range);
    $("tag-summary").textContent = last.rows.length
      ? "Tag " + tag + " last heard " + time(ms(last.rows[0].last_heard)) + " at " + last.rows[0].reader +
        (last.rows[0].here ? ", here now." : ".")
      : "Tag " + tag + " was never heard.";
    fill("visits", v.rows.map(visitCells));
    shown = { head: ["tag", "reader", "arrived", "departed", "reports", "strength_mean"],
      rows: v.rows.map((x) => [x.tag, x.reader, x.arrived, x.departed || "", x.reports, x.strength_mean]) };
    const steps = [{ x: since, y: 0 }];
    for (const x of v.rows) {
      steps.push({ x: Math.max(ms(x.arrived), since), y: 1 });
      steps.push({ x: x.departed === null ? until : ms(x.departed), y: 0 });
    }
    steps.push({ x: until, y: steps[steps.length - 1].y });
    lineChart("timeline", "present", steps, "before");
    lineChart("strength", "strength per minute", s.rows.map((m) => ({ x: ms(m.minute), y: m.strength_mean })), false);
  } catch (error) { $("history-error").textContent = error.message; }
});

$("present-search").addEventListener("submit", async (e) => {
  e.preventDefault();
  $("history-error").textContent = "";
  const since = new Date($("from").value).getTime(), until = new Date($("until").value).getTime();
  try {
    const p = await api("api/v1/visits?limit=10000&since=" + since + "&until=" + until);
    fill("who", p.rows.map((x) => [x.tag + (x.name ? " (" + x.name + ")" : ""), ...visitCells(x).slice(0, 2)]));
    shown = { head: ["tag", "reader", "arrived", "departed", "reports"],
      rows: p.rows.map((x) => [x.tag, x.reader, x.arrived, x.departed || "", x.reports]) };
  } catch (error) { $("history-error").textContent = error.message; }
});

$("export").addEventListener("click", () => {
  const text = [shown.head, ...shown.rows].map((r) => r.join(",")).join("\r\n") + "\r\n";
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
  link.download = "veltora-history.csv";
  link.click();
  URL.revokeObjectURL(link.href);
});

const fromHash = () => select(tabs.includes(location.hash.slice(1)) ? location.hash.slice(1) : tabs[0]);
window.addEventListener("hashchange", () => { if ($("login").hidden) fromHash(); });
fromHash();
start();
