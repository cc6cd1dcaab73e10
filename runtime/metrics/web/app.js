// The status page: polls /api/v1/status and the recent values of the
// devices on screen, and redraws. Every text from the host goes into the
// page as text (textContent), never as markup.
"use strict";

(function () {
  // As often as the fastest device is polled, between 4 times and once a
  // second: a device reported offline shows within about one of its rounds.
  const FASTEST_UPDATE_MS = 250;
  const SLOWEST_UPDATE_MS = 1000;
  const PAGE_SIZE = 60;
  const SVG = "http://www.w3.org/2000/svg";
  const CAUSES = ["timeout", "exception", "crc", "short", "refused", "line"];

  const state = {
    status: null,
    series: new Map(), // dataId -> {times: [], values: {name: []}}
    page: 0,
    timings: { first: null, updates: [] }, // ms spent rendering, for the browser test
  };
  window.smdStatusTimings = state.timings;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clockPart(text) {
    // "2026-12-18T16:00:58.123+01:00" -> "16:00:58"
    if (!text) return "—";
    const t = text.indexOf("T");
    return t < 0 ? text : text.substring(t + 1, t + 9);
  }

  function ago(ms, now) {
    if (ms === null || ms === undefined) return "";
    const s = Math.max(0, Math.round((now - ms) / 1000));
    if (s < 120) return s + " s ago";
    if (s < 7200) return Math.round(s / 60) + " min ago";
    return Math.round(s / 3600) + " h ago";
  }

  function formatValue(v) {
    if (v === null || v === undefined) return "—";
    return Number.isInteger(v) ? String(v) : String(Math.round(v * 1000) / 1000);
  }

  function failedTotal(d) {
    return CAUSES.reduce((sum, c) => sum + (d.roundsFailed[c] || 0), 0);
  }

  function fill(dl, rows) {
    dl.replaceChildren();
    for (const [name, value] of rows) {
      dl.append(el("dt", null, name), el("dd", null, value));
    }
  }

  function renderOutputs(s) {
    const mqtt = document.getElementById("mqtt");
    if (s.mqtt) {
      fill(mqtt, [
        ["broker", s.mqtt.broker + (s.mqtt.connected ? " (connected)" : " (not connected)")],
        ["outbox", s.mqtt.outboxDepth + " records waiting" +
          (s.mqtt.oldestUnsentAgeSeconds > 0 ? ", oldest " + s.mqtt.oldestUnsentAgeSeconds + " s" : "")],
        ["bounds", s.mqtt.outboxMaxRecords + " records, " + s.mqtt.outboxMaxAgeHours + " h per device"],
        ["dropped", s.mqtt.dropped],
      ]);
    } else {
      fill(mqtt, [["broker", "not configured"]]);
    }
    const history = document.getElementById("history");
    if (s.history) {
      fill(history, [
        ["file", s.history.path],
        ["size", (s.history.fileBytes / 1048576).toFixed(1) + " MiB"],
        ["saved", s.history.recordsSaved + " records this run"],
        ["queue", s.history.queued + " of at most " + s.history.queueBound],
        ["lost", (s.history.writeFailures + s.history.dropped) + " (failed or dropped)"],
      ]);
    } else {
      fill(history, [["file", "no history (--history)"]]);
    }
  }

  function renderBuses(s) {
    const body = document.querySelector("#buses tbody");
    body.replaceChildren();
    for (const bus of s.buses) {
      const row = el("tr", bus.linkUp ? "up" : "down");
      row.append(el("td", null, bus.bus), el("td", "link", bus.linkUp ? "up" : "down"),
        el("td", null, bus.reopenings), el("td", null, bus.devices.join(", ")));
      body.append(row);
    }
  }

  function matches(d, words) {
    if (words.length === 0) return true;
    const text = [d.dataId, d.status, d.cause || "", d.bus].join(" ").toLowerCase();
    return words.every((w) => text.includes(w));
  }

  const SORTS = {
    id: (a, b) => a.dataId - b.dataId,
    state: (a, b) => (a.status === b.status ? a.dataId - b.dataId : a.status === "offline" ? -1 : b.status === "offline" ? 1 : a.status < b.status ? 1 : -1),
    failed: (a, b) => failedTotal(b) - failedTotal(a) || a.dataId - b.dataId,
    received: (a, b) => (a.lastReceivedMs || 0) - (b.lastReceivedMs || 0) || a.dataId - b.dataId,
    p95: (a, b) => ((b.roundTimeMs && b.roundTimeMs.p95) || 0) - ((a.roundTimeMs && a.roundTimeMs.p95) || 0) || a.dataId - b.dataId,
  };

  function visibleDevices() {
    const s = state.status;
    if (!s) return { list: [], total: 0, pages: 1 };
    const words = document.getElementById("filter").value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    const list = s.devices.filter((d) => matches(d, words));
    list.sort(SORTS[document.getElementById("sort").value] || SORTS.id);
    const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    state.page = Math.min(state.page, pages - 1);
    return { list: list.slice(state.page * PAGE_SIZE, (state.page + 1) * PAGE_SIZE), total: list.length, pages };
  }

  // The window's points, then the latest value where it is newer: the
  // window keeps one point per few seconds, the plot ends at the present.
  function plot(series, name, threshold, latest, latestMs) {
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "plot");
    svg.setAttribute("viewBox", "0 0 100 30");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("data-signal", name);
    const times = series ? series.times.slice() : [];
    const values = series && series.values[name] ? series.values[name].slice() : [];
    if (latestMs && (times.length === 0 || latestMs > times[times.length - 1])) {
      times.push(latestMs);
      values.push(latest);
    }
    const title = document.createElementNS(SVG, "title");
    svg.append(title);
    const finite = values.filter((v) => v !== null && Number.isFinite(v));
    if (times.length < 1 || finite.length < 1) {
      title.textContent = name + ": no values yet";
      return svg;
    }
    let lo = Math.min(...finite), hi = Math.max(...finite);
    if (threshold) {
      if (threshold.high !== null) { lo = Math.min(lo, threshold.high); hi = Math.max(hi, threshold.high); }
      if (threshold.low !== null) { lo = Math.min(lo, threshold.low); hi = Math.max(hi, threshold.low); }
    }
    if (hi === lo) { hi += 1; lo -= 1; }
    const t0 = times[0], t1 = Math.max(times[times.length - 1], t0 + 1);
    const x = (t) => ((t - t0) / (t1 - t0)) * 100;
    const y = (v) => 28 - ((v - lo) / (hi - lo)) * 26;
    // A gap (NaN, null) ends one line and starts the next.
    let points = [];
    const flush = () => {
      if (points.length === 0) return;
      if (points.length === 1) points.push((Math.min(100, parseFloat(points[0]) + 0.5)).toFixed(2) + "," + points[0].split(",")[1]);
      const line = document.createElementNS(SVG, "polyline");
      line.setAttribute("points", points.join(" "));
      svg.append(line);
      points = [];
    };
    for (let i = 0; i < times.length; i++) {
      const v = values[i];
      if (v === null || !Number.isFinite(v)) { flush(); continue; }
      points.push(x(times[i]).toFixed(2) + "," + y(v).toFixed(2));
    }
    flush();
    if (threshold) {
      for (const limit of [threshold.high, threshold.low]) {
        if (limit === null) continue;
        const line = document.createElementNS(SVG, "line");
        line.setAttribute("class", "limit");
        line.setAttribute("x1", "0"); line.setAttribute("x2", "100");
        line.setAttribute("y1", y(limit).toFixed(2)); line.setAttribute("y2", y(limit).toFixed(2));
        svg.append(line);
      }
    }
    const minutes = Math.max(1, Math.round((t1 - t0) / 60000));
    title.textContent = name + ": " + formatValue(Math.min(...finite)) + " … " +
      formatValue(Math.max(...finite)) + " over the last " + minutes + " min";
    return svg;
  }

  function deviceCard(d, now) {
    const card = el("article", "device " + d.status);
    card.dataset.id = d.dataId;
    const head = el("h3");
    head.append(el("span", "id", d.dataId), el("span", "state", d.status));
    const since = el("span", "since", d.since ? "since " + clockPart(d.since) + " (" + ago(d.sinceMs, now) + ")" : "");
    if (d.since) since.title = d.since;
    head.append(since);
    card.append(head, el("div", "bus", d.bus));
    if (d.status === "offline") {
      card.append(el("div", "cause", (d.cause || "no cause given") + " (" + d.failedRounds + " failed rounds)"));
    }
    const received = el("div", "meta received", "record " + (d.lastRecordTime || "—") +
      ", received " + clockPart(d.lastReceived) + (d.restored ? " (restored)" : ""));
    card.append(received);
    const failed = CAUSES.filter((c) => d.roundsFailed[c] > 0).map((c) => c + " " + d.roundsFailed[c]);
    const rounds = el("div", "meta rounds", d.roundsCompleted + " rounds completed, " +
      (failed.length ? "failed: " + failed.join(", ") : "none failed") +
      (d.roundTimeMs ? "; p50 " + formatValue(d.roundTimeMs.p50) + " ms, p95 " + formatValue(d.roundTimeMs.p95) + " ms" : ""));
    card.append(rounds);
    const table = el("table", "signals");
    const series = state.series.get(d.dataId);
    for (const name of Object.keys(d.values)) {
      const threshold = d.thresholds[name];
      const row = el("tr");
      row.dataset.signal = name;
      const plotCell = el("td", "plotcell");
      plotCell.append(plot(series, name, threshold, d.values[name], d.lastReceivedMs));
      row.append(el("td", "name", name), el("td", "value", formatValue(d.values[name])),
        el("td", "threshold " + (threshold ? threshold.state : "none"), threshold ? threshold.state : ""), plotCell);
      table.append(row);
    }
    card.append(table);
    return card;
  }

  function render() {
    const s = state.status;
    if (!s) return;
    const started = performance.now();
    const online = s.devices.filter((d) => d.status === "online").length;
    const offline = s.devices.filter((d) => d.status === "offline").length;
    document.getElementById("summary").textContent = s.devices.length + " devices: " + online +
      " online, " + offline + " offline";
    document.getElementById("updated").textContent = "updated " + clockPart(s.time);
    renderOutputs(s);
    renderBuses(s);
    const view = visibleDevices();
    const box = document.getElementById("devices");
    const cards = view.list.map((d) => deviceCard(d, s.timeMs));
    box.replaceChildren(...cards);
    document.getElementById("shown").textContent = view.total + " of " + s.devices.length + " shown";
    document.getElementById("page").textContent = "page " + (state.page + 1) + " of " + view.pages;
    document.getElementById("prev").disabled = state.page === 0;
    document.getElementById("next").disabled = state.page + 1 >= view.pages;
    const spent = performance.now() - started;
    if (state.timings.first === null) state.timings.first = spent;
    else state.timings.updates.push(spent);
    if (state.timings.updates.length > 1000) state.timings.updates.shift();
  }

  function trim(series, fromMs) {
    let drop = 0;
    while (drop < series.times.length && series.times[drop] <= fromMs) drop++;
    if (drop === 0) return;
    series.times.splice(0, drop);
    for (const name of Object.keys(series.values)) series.values[name].splice(0, drop);
  }

  async function fetchJson(url) {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok) throw new Error(url + ": HTTP " + response.status);
    return response.json();
  }

  // Only the devices on screen, and only what is newer than what the page has.
  async function updateSamples() {
    const s = state.status;
    const view = visibleDevices();
    if (!s || view.list.length === 0) return;
    let since = Infinity;
    for (const d of view.list) {
      const known = state.series.get(d.dataId);
      since = Math.min(since, known && known.times.length ? known.times[known.times.length - 1] : 0);
    }
    const ids = view.list.map((d) => d.dataId).join(",");
    const answer = await fetchJson("/api/v1/samples?ids=" + ids + "&since=" + since);
    for (const got of answer.devices) {
      let series = state.series.get(got.dataId);
      if (!series) { series = { times: [], values: {} }; state.series.set(got.dataId, series); }
      const last = series.times.length ? series.times[series.times.length - 1] : -Infinity;
      for (let i = 0; i < got.times.length; i++) {
        if (got.times[i] <= last) continue;
        series.times.push(got.times[i]);
        for (const name of Object.keys(got.values)) {
          if (!series.values[name]) series.values[name] = [];
          series.values[name].push(got.values[name][i]);
        }
      }
      trim(series, answer.timeMs - s.window.spanSeconds * 1000);
    }
  }

  function updateInterval() {
    const s = state.status;
    if (!s || s.devices.length === 0) return SLOWEST_UPDATE_MS;
    const fastest = s.devices.reduce((m, d) => Math.min(m, d.pollIntervalMs), Infinity);
    return Math.min(SLOWEST_UPDATE_MS, Math.max(FASTEST_UPDATE_MS, fastest));
  }

  async function update() {
    const problem = document.getElementById("problem");
    try {
      state.status = await fetchJson("/api/v1/status");
      await updateSamples();
      problem.hidden = true;
      render();
    } catch (e) {
      problem.textContent = "smd-host not reachable: " + e.message;
      problem.hidden = false;
    }
    setTimeout(update, updateInterval());
  }

  function rerender() {
    render();
    updateSamples().then(render, () => {});
  }

  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("filter").addEventListener("input", () => { state.page = 0; rerender(); });
    document.getElementById("sort").addEventListener("change", () => { state.page = 0; rerender(); });
    document.getElementById("prev").addEventListener("click", () => { state.page = Math.max(0, state.page - 1); rerender(); });
    document.getElementById("next").addEventListener("click", () => { state.page += 1; rerender(); });
    update();
  });
})();
