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

  // Round times to three significant digits: "0.412 ms", "12.1 ms", "405 ms".
  function formatMs(v) {
    if (v === null || v === undefined) return "—";
    if (v >= 100) return Math.round(v) + " ms";
    if (v >= 10) return v.toFixed(1) + " ms";
    if (v >= 1) return v.toFixed(2) + " ms";
    return v.toFixed(3) + " ms";
  }

  // Values older than a few of the device's rounds are not live any more.
  const STALE_ROUNDS = 3;
  const STALE_AT_LEAST_MS = 2000;
  function staleAge(d, now) {
    if (!d.lastReceivedMs) return null;
    const age = now - d.lastReceivedMs;
    const bound = Math.max(STALE_AT_LEAST_MS, STALE_ROUNDS * d.pollIntervalMs);
    return age > bound || d.status === "offline" ? age : null;
  }

  function duration(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 120) return s + " s";
    if (s < 7200) return Math.round(s / 60) + " min";
    if (s < 172800) return Math.round(s / 3600) + " h";
    return Math.round(s / 86400) + " d";
  }

  function inAlarm(d) {
    return Object.values(d.thresholds).some((t) => t.state === "high" || t.state === "low");
  }

  function failedTotal(d) {
    return CAUSES.reduce((sum, c) => sum + (d.roundsFailed[c] || 0), 0);
  }

  function mib(bytes) {
    return (bytes / 1048576).toFixed(1) + " MiB";
  }

  // A value with its state's word and colour: the word carries it without the colour.
  function flagged(text, kind) {
    const node = el("span", "flag " + kind, text);
    return node;
  }

  function appendRows(dl, rows) {
    for (const [name, value] of rows) {
      const dd = el("dd");
      if (value instanceof Node) dd.append(value); else dd.textContent = String(value);
      dl.append(el("dt", null, name), dd);
    }
  }

  function fill(dl, rows) {
    dl.replaceChildren();
    appendRows(dl, rows);
  }

  function renderOutputs(s) {
    const mqtt = document.getElementById("mqtt");
    if (s.mqtt) {
      const link = el("span");
      link.append(s.mqtt.broker + " ",
        s.mqtt.connected ? flagged("connected", "ok") : flagged("not connected", "bad"));
      fill(mqtt, [
        ["broker", link],
        ["outbox", s.mqtt.outboxDepth + " records waiting" +
          (s.mqtt.oldestUnsentAgeSeconds > 0 ? ", oldest " + s.mqtt.oldestUnsentAgeSeconds + " s" : "")],
        ["bounds", s.mqtt.outboxMaxRecords + " records, " + s.mqtt.outboxMaxAgeHours + " h per device"],
        ["dropped", s.mqtt.dropped],
      ]);
    } else {
      fill(mqtt, [["broker", "not configured"]]);
    }
    if (s.sparkplug) {
      const sp = s.sparkplug;
      const link = el("span");
      link.append(sp.broker + " ", !sp.connected ? flagged("not connected", "bad")
        : sp.born ? flagged("born", "ok") : flagged("waiting for the primary host", "warn"));
      appendRows(mqtt, [
        ["Sparkplug", link],
        ["node", sp.groupId + " / " + sp.edgeNodeId + ", " + sp.sessions + " sessions"],
        ["sent", sp.sent + " DDATA (" + sp.historicalSent + " historical), " + sp.confirmed + " confirmed"],
        ["waiting", sp.unsent + " rows"],
      ]);
    }
    const history = document.getElementById("history");
    if (s.history) {
      const h = s.history;
      const lost = h.writeFailures + h.dropped;
      fill(history, [
        ["file", h.path],
        ["size", mib(h.fileBytes) + (h.maxSizeBytes ? " of " + mib(h.maxSizeBytes) +
          " (" + Math.round((100 * h.fileBytes) / h.maxSizeBytes) + " %)" : ", no size bound")],
        ["kept", h.maxAgeSeconds ? "rows younger than " + duration(h.maxAgeSeconds * 1000) : "for ever (no age bound)"],
        ["saved", h.recordsSaved + " records this run"],
        ["queue", h.queued + " of at most " + h.queueBound],
        ["lost", lost > 0 ? flagged(lost + " (failed or dropped)", "bad") : "none"],
      ]);
    } else {
      fill(history, [["file", "no history (--history)"]]);
    }
  }

  // Every kind of trouble at a glance: devices, broker, history, buses.
  function renderSummary(s) {
    const offline = s.devices.filter((d) => d.status === "offline").length;
    const online = s.devices.filter((d) => d.status === "online").length;
    const alarms = s.devices.filter(inAlarm).length;
    const busesDown = s.buses.filter((b) => !b.linkUp).length;
    const box = document.getElementById("summary");
    box.replaceChildren(el("span", null, s.devices.length + " devices: " + online + " online"));
    const troubles = [];
    if (offline > 0) troubles.push([offline + " offline", "bad"]);
    if (alarms > 0) troubles.push([alarms + " in alarm", "warn"]);
    if (s.mqtt && !s.mqtt.connected) troubles.push(["broker down", "bad"]);
    if (s.sparkplug && !s.sparkplug.connected) troubles.push(["Sparkplug broker down", "bad"]);
    if (s.sparkplug && s.sparkplug.connected && !s.sparkplug.born) {
      troubles.push(["Sparkplug waiting for the primary host", "warn"]);
    }
    if (s.history && s.history.writeFailures + s.history.dropped > 0) {
      troubles.push(["history losing records", "bad"]);
    }
    if (busesDown > 0) troubles.push([busesDown + (busesDown === 1 ? " bus down" : " buses down"), "bad"]);
    if (troubles.length === 0) troubles.push(["all well", "ok"]);
    for (const [text, kind] of troubles) box.append(" ", flagged(text, kind));
  }

  function renderEvents(s) {
    const list = document.getElementById("events");
    list.replaceChildren();
    const events = s.events || [];
    if (events.length === 0) {
      list.append(el("li", "none", "nothing yet"));
      return;
    }
    for (const e of events) {
      const item = el("li", "event " + e.level);
      const when = el("time", null, clockPart(e.time));
      when.title = e.time;
      item.append(when, " ", el("span", "level", e.level), " ", el("span", "text", e.text));
      list.append(item);
    }
  }

  function renderBuses(s) {
    const body = document.querySelector("#buses tbody");
    body.replaceChildren();
    for (const bus of s.buses) {
      const row = el("tr", bus.linkUp ? "up" : "down");
      const link = el("td", "link");
      link.append(bus.linkUp ? flagged("up", "ok") : flagged("down", "bad"));
      row.append(el("td", "name", bus.bus), link,
        el("td", null, bus.reopenings), el("td", null, bus.devices.join(", ")));
      body.append(row);
    }
  }

  function matches(d, words) {
    if (words.length === 0) return true;
    const text = [d.dataId, d.name, d.status, d.cause || "", d.bus].join(" ").toLowerCase();
    return words.every((w) => text.includes(w));
  }

  // Offline first, then those in alarm, then the rest; by data id within each.
  const troubleRank = (d) => (d.status === "offline" ? 0 : inAlarm(d) ? 1 : 2);
  const SORTS = {
    trouble: (a, b) => troubleRank(a) - troubleRank(b) || a.dataId - b.dataId,
    id: (a, b) => a.dataId - b.dataId,
    name: (a, b) => String(a.name).localeCompare(String(b.name)) || a.dataId - b.dataId,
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
    list.sort(SORTS[document.getElementById("sort").value] || SORTS.trouble);
    const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    state.page = Math.min(state.page, pages - 1);
    return { list: list.slice(state.page * PAGE_SIZE, (state.page + 1) * PAGE_SIZE), total: list.length, pages };
  }

  // The window's points, then the latest value where it is newer. The time
  // axis runs from the window's start to now, so an outage shows as a gap at
  // the end, and a pause longer than a few rounds between two points breaks
  // the line. The scale's ends are written beside the plot.
  function plot(series, name, threshold, latest, latestMs, now, spanMs, gapMs) {
    const box = el("div", "plotbox");
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "plot");
    svg.setAttribute("viewBox", "0 0 100 30");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("data-signal", name);
    box.append(svg);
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
      return box;
    }
    let lo = Math.min(...finite), hi = Math.max(...finite);
    if (threshold) {
      if (threshold.high !== null) { lo = Math.min(lo, threshold.high); hi = Math.max(hi, threshold.high); }
      if (threshold.low !== null) { lo = Math.min(lo, threshold.low); hi = Math.max(hi, threshold.low); }
    }
    if (hi === lo) { hi += 1; lo -= 1; }
    // From the window's start, or the first point of a younger run, to now.
    const t1 = Math.max(now, times[times.length - 1]);
    const t0 = Math.min(Math.max(times[0], t1 - spanMs), t1 - 1000);
    const x = (t) => ((t - t0) / Math.max(1, t1 - t0)) * 100;
    const y = (v) => 28 - ((v - lo) / (hi - lo)) * 26;
    // A gap (NaN, null, or no point for a while) ends one line and starts the next.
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
      if (i > 0 && times[i] - times[i - 1] > gapMs) flush();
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
    title.textContent = name + ": " + formatValue(Math.min(...finite)) + " … " +
      formatValue(Math.max(...finite)) + " over the last " + duration(t1 - t0) + ", until now";
    const scale = el("div", "scale");
    scale.title = "the plot's scale, over the last " + duration(t1 - t0);
    scale.append(el("span", "hi", formatValue(hi)), el("span", "lo", formatValue(lo)));
    box.append(scale);
    return box;
  }

  function deviceCard(d, now, s) {
    const stale = staleAge(d, now);
    const card = el("article", "device " + d.status + (inAlarm(d) ? " alarm" : "") + (stale !== null ? " stale" : ""));
    card.dataset.id = d.dataId;
    const head = el("h3");
    // The name, and the data id beside it where the name is not that id.
    const named = d.name !== undefined && d.name !== String(d.dataId);
    head.append(el("span", "name", named ? d.name : d.dataId));
    if (named) head.append(el("span", "id", "#" + d.dataId));
    head.append(flagged(d.status, d.status === "online" ? "ok" : "bad"));
    const open = el("button", "open-chart", "chart");
    open.type = "button";
    open.dataset.id = d.dataId;
    open.title = "a chart of the last hour, day or week from the history, and its CSV";
    head.lastChild.classList.add("state");
    const since = el("span", "since", d.since ? "since " + clockPart(d.since) + " (" + ago(d.sinceMs, now) + ")" : "");
    if (d.since) since.title = d.since;
    head.append(since, open);
    card.append(head, el("div", "bus", "on " + d.bus));
    if (d.status === "offline") {
      card.append(el("div", "cause", "offline after " + d.failedRounds + " failed rounds in a row: " +
        (d.cause || "no cause given")));
    }
    const received = el("div", "meta received", "record " + (d.lastRecordTime || "—") +
      ", received " + clockPart(d.lastReceived) + (d.restored ? " (restored)" : ""));
    card.append(received);
    if (stale !== null) {
      card.append(el("div", "staleness", "values " + duration(stale) + " old: not live"));
    }
    const failed = CAUSES.filter((c) => d.roundsFailed[c] > 0).map((c) => c + " " + d.roundsFailed[c]);
    const rounds = el("div", "meta rounds", d.roundsCompleted + " rounds completed, " +
      (failed.length ? "failed: " + failed.join(", ") : "none failed") +
      (d.roundTimeMs ? "; round time p50 " + formatMs(d.roundTimeMs.p50) + ", p95 " + formatMs(d.roundTimeMs.p95) : ""));
    card.append(rounds);
    const table = el("table", "signals");
    const series = state.series.get(d.dataId);
    const spanMs = s.window.spanSeconds * 1000;
    const gapMs = Math.max(3 * d.pollIntervalMs, (2 * spanMs) / Math.max(1, s.window.points) + d.pollIntervalMs);
    for (const name of Object.keys(d.values)) {
      const threshold = d.thresholds[name];
      const row = el("tr");
      row.dataset.signal = name;
      const plotCell = el("td", "plotcell");
      plotCell.append(plot(series, name, threshold, d.values[name], d.lastReceivedMs, now, spanMs, gapMs));
      const value = el("td", "value" + (stale !== null ? " stale" : ""), formatValue(d.values[name]));
      if (stale !== null) value.title = "received " + duration(stale) + " ago";
      const shown = (d.signals && d.signals[name]) || { label: name, unit: null };
      const label = el("td", "name", shown.label);
      if (shown.label !== name) label.title = name;
      if (shown.unit) value.append(el("span", "unit", " " + shown.unit));
      row.append(label, value,
        el("td", "threshold " + (threshold ? threshold.state : "none"), threshold ? threshold.state : ""), plotCell);
      table.append(row);
    }
    card.append(table);
    return card;
  }

  // The larger chart of one device, from the history: thinned by the host
  // (least, mean and greatest value per part of the span), drawn as a band
  // from least to greatest with the mean as a line.
  const chart = { dataId: null, span: "1h", asked: 0 };

  function chartPlot(times, signal, fromMs, toMs, gapMs) {
    const box = el("div", "chart-box");
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "chart");
    svg.setAttribute("viewBox", "0 0 1000 100");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("data-signal", signal.signal);
    box.append(svg);
    const finite = (v) => v !== null && Number.isFinite(v);
    const lows = signal.min.filter(finite), highs = signal.max.filter(finite);
    if (lows.length === 0) return box;
    let lo = Math.min(...lows), hi = Math.max(...highs);
    if (hi === lo) { hi += 1; lo -= 1; }
    const x = (t) => (((t - fromMs) / Math.max(1, toMs - fromMs)) * 1000).toFixed(1);
    const y = (v) => (96 - ((v - lo) / (hi - lo)) * 92).toFixed(2);
    // Runs of parts without a gap: each one band and one line.
    let run = [];
    const flush = () => {
      if (run.length === 0) return;
      if (run.length === 1) run.push(run[0]);
      const upper = run.map((i, k) => (k === run.length - 1 && run[0] === i ? +x(times[i]) + 2 : x(times[i])) + "," + y(signal.max[i]));
      const lower = run.slice().reverse().map((i) => x(times[i]) + "," + y(signal.min[i]));
      const band = document.createElementNS(SVG, "polygon");
      band.setAttribute("class", "band");
      band.setAttribute("points", upper.concat(lower).join(" "));
      const avg = document.createElementNS(SVG, "polyline");
      avg.setAttribute("class", "avg");
      avg.setAttribute("points", run.map((i) => x(times[i]) + "," + y(signal.avg[i])).join(" "));
      svg.append(band, avg);
      run = [];
    };
    for (let i = 0; i < times.length; i++) {
      if (!finite(signal.avg[i])) { flush(); continue; }
      if (run.length > 0 && times[i] - times[run[run.length - 1]] > gapMs) flush();
      run.push(i);
    }
    flush();
    const title = document.createElementNS(SVG, "title");
    title.textContent = signal.label + ": " + formatValue(Math.min(...lows)) + " … " + formatValue(Math.max(...highs));
    svg.append(title);
    const scale = el("div", "scale");
    scale.append(el("span", "hi", formatValue(hi)), el("span", "lo", formatValue(lo)));
    box.append(scale);
    return box;
  }

  function when(ms, spanMs) {
    const t = new Date(ms);
    const hm = String(t.getHours()).padStart(2, "0") + ":" + String(t.getMinutes()).padStart(2, "0");
    return spanMs > 86400000 ? t.toISOString().substring(5, 10) + " " + hm : hm;
  }

  function renderChart(answer) {
    const plots = document.getElementById("chart-plots");
    const note = document.getElementById("chart-note");
    plots.replaceChildren();
    const spanMs = answer.untilMs - answer.sinceMs;
    const younger = answer.times.length > 0 && answer.times[0] > answer.sinceMs + answer.bucketMs;
    note.textContent = answer.rows + " rows in the history over the last " + duration(spanMs) +
      (younger ? " (it holds only the last " + duration(answer.untilMs - answer.times[0]) + ")" : "") +
      (answer.rows > answer.times.length ? ", shown as " + answer.times.length + " parts of " + duration(answer.bucketMs) +
        " (band: least to greatest, line: mean)" : "");
    if (answer.rows === 0) {
      plots.append(el("p", "none", "no rows in the history over this span"));
      return;
    }
    const gapMs = Math.max(3 * answer.bucketMs, 3 * chart.pollIntervalMs);
    // As the small plots: from the span's start, or from the first row of a
    // younger history, to now.
    const fromMs = Math.min(Math.max(answer.sinceMs, answer.times[0]), answer.untilMs - 60000);
    for (const signal of answer.signals) {
      const section = el("section", "chart-signal");
      section.dataset.signal = signal.signal;
      const head = el("h3", null, signal.label);
      if (signal.unit) head.append(el("span", "unit", " " + signal.unit));
      if (signal.label !== signal.signal) head.title = signal.signal;
      const axis = el("div", "chart-axis");
      axis.append(el("span", null, when(fromMs, spanMs)), el("span", null, "now"));
      section.append(head, chartPlot(answer.times, signal, fromMs, answer.untilMs, gapMs), axis);
      plots.append(section);
    }
  }

  async function loadChart() {
    const asked = ++chart.asked;
    const query = "?device=" + chart.dataId + "&span=" + chart.span;
    document.getElementById("chart-csv").href = "/api/v1/history.csv" + query;
    document.getElementById("chart-csv").setAttribute("download", "device-" + chart.dataId + "-" + chart.span + ".csv");
    for (const b of document.querySelectorAll("#chart-spans button")) {
      b.setAttribute("aria-pressed", String(b.dataset.span === chart.span));
    }
    document.getElementById("chart-note").textContent = "reading the history…";
    try {
      const response = await fetch("/api/v1/history" + query, { cache: "no-store" });
      const body = response.ok ? await response.json() : await response.text();
      if (asked !== chart.asked) return; // a newer span was asked for meanwhile
      if (!response.ok) {
        document.getElementById("chart-plots").replaceChildren();
        document.getElementById("chart-note").textContent = "HTTP " + response.status + ": " + body;
        return;
      }
      renderChart(body);
    } catch (e) {
      if (asked === chart.asked) document.getElementById("chart-note").textContent = "not read: " + e.message;
    }
  }

  function openChart(dataId) {
    const d = state.status && state.status.devices.find((x) => x.dataId === dataId);
    chart.dataId = dataId;
    chart.pollIntervalMs = d ? d.pollIntervalMs : 1000;
    const named = d && d.name !== undefined && d.name !== String(dataId);
    document.getElementById("chart-title").textContent = named ? d.name + " (#" + dataId + ")" : "device " + dataId;
    const dialog = document.getElementById("chart");
    if (!dialog.open) dialog.showModal();
    loadChart();
  }

  function render() {
    const s = state.status;
    if (!s) return;
    const started = performance.now();
    renderSummary(s);
    document.getElementById("updated").textContent = "updated " + clockPart(s.time);
    renderOutputs(s);
    renderBuses(s);
    renderEvents(s);
    const view = visibleDevices();
    const box = document.getElementById("devices");
    const cards = view.list.map((d) => deviceCard(d, s.timeMs, s));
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

  // On a phone the devices come first and the rest is folded.
  function foldForSmallScreens() {
    const small = window.matchMedia("(max-width: 40rem)").matches;
    for (const details of document.querySelectorAll("details.fold")) details.open = !small;
  }

  document.addEventListener("DOMContentLoaded", () => {
    foldForSmallScreens();
    document.getElementById("filter").addEventListener("input", () => { state.page = 0; rerender(); });
    document.getElementById("sort").addEventListener("change", () => { state.page = 0; rerender(); });
    document.getElementById("prev").addEventListener("click", () => { state.page = Math.max(0, state.page - 1); rerender(); });
    document.getElementById("next").addEventListener("click", () => { state.page += 1; rerender(); });
    // The cards are redrawn on every update: a button pressed just before a
    // redraw is gone when it is let go, and the click lands on the list.
    // The press says which device was meant.
    let pressed = null;
    const devices = document.getElementById("devices");
    devices.addEventListener("pointerdown", (e) => {
      const button = e.target.closest("button.open-chart");
      pressed = button ? Number(button.dataset.id) : null;
    });
    devices.addEventListener("click", (e) => {
      const button = e.target.closest("button.open-chart");
      const id = button ? Number(button.dataset.id) : pressed;
      pressed = null;
      if (id !== null) openChart(id);
    });
    for (const b of document.querySelectorAll("#chart-spans button")) {
      b.addEventListener("click", () => { chart.span = b.dataset.span; loadChart(); });
    }
    document.getElementById("chart-close").addEventListener("click", () => document.getElementById("chart").close());
    update();
  });
})();
