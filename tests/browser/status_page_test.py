#!/usr/bin/python3
"""The status page in a real browser (headless Chromium through selenium).

Starts smd-host with two built-in simulator devices and one TCP device served
by a separate `smd-host simulate --tcp` process, opens the page and checks:
each device with its state and latest values as in the record stream; the
page changing without a reload; the TCP device shown offline within its
failure count once its simulator is killed, without a reload; plots drawn;
nothing loaded from outside 127.0.0.1; no error in the browser console;
texts from the host shown as text; the JSON endpoint matching the record
stream. Then a run of 1,000 devices: the filter (typed while the page
redraws, keeping its text and the focus), paging, sorting, and the page's
first render and update times, printed as figures.

Exit status 0 passed, 1 failed, 77 skipped (no Chromium on this machine).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    webdriver = None


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(read, good, what, bound=30.0, step=0.05):
    """read()'s first value that good() accepts, or Failure naming `what` and
    the last value read (or the error of the last read) after `bound` seconds.

    Only what a redraw or a moment's wait can cure is retried: an element
    gone with a redraw, a file or listener not answering yet. Anything else
    is a fault and ends the wait at once."""
    deadline = time.monotonic() + bound
    last = "nothing read"
    while time.monotonic() < deadline:
        try:
            value = read()
            if good(value):
                return value
            last = "last read: %r" % (value,)
        except (StaleElementReferenceException, NoSuchElementException, OSError) as error:
            last = "last read failed: %s %s" % (type(error).__name__, (str(error).splitlines() or [""])[0])
        time.sleep(step)
    raise Failure("%s: not within %.0f s (%s)" % (what, bound, last[:600]))


def wait_for(condition, what, bound=30.0, step=0.05):
    """The condition's first true value, or Failure naming `what` after `bound` seconds."""
    return wait_until(condition, bool, what, bound, step)


class Processes:
    """Child processes, each stopped (SIGTERM, then SIGKILL) at the end."""

    def __init__(self):
        self.children = []

    def start(self, args, err_path):
        err = open(err_path, "w")
        child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        self.children.append(child)
        return child

    def stop_all(self):
        for child in self.children:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for child in self.children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def line_matching(path, pattern, what, child, bound=30.0):
    def found():
        with open(path) as f:
            m = re.search(pattern, f.read())
        if not m and child.poll() is not None:
            raise Failure("%s: the process ended with status %d" % (what, child.returncode))
        return m
    return wait_for(found, what, bound)


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)


def records_of(path):
    out = []
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break  # being written
            doc = json.loads(line)
            if doc.get("type") == "record":
                out.append(doc)
    return out


SIGNALS = ("val_0500", "val_0502", "val_0504")


def same_number(a, b):
    return a is not None and b is not None and abs(float(a) - float(b)) <= 1e-6 * max(1.0, abs(float(b)))


def shown_value(text):
    return None if text in ("", "—") else float(text)


def browser(log_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000", "--no-first-run", "--disable-extensions",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-default-apps", "--disable-sync", "--user-data-dir=" + log_dir):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def requested_urls(driver, page):
    """Every request made by `page` (the browser's own start page aside)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.requestWillBeSent":
            continue
        params = message["params"]
        if params.get("documentURL", "").startswith(page):
            urls.append(params["request"]["url"])
    return urls


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


# The page redraws its cards on every update, so each read is one script run
# in the page (atomic there), never a hold on an element that may be gone.
CHART_SCRIPT = """
const dialog = document.getElementById('chart');
const bands = {};
for (const section of document.querySelectorAll('#chart-plots section.chart-signal')) {
  bands[section.dataset.signal] = [...section.querySelectorAll('polygon.band')].reduce(
    (n, band) => n + band.getAttribute('points').trim().split(/\\s+/).length / 2, 0);
}
const pressed = document.querySelector('#chart-spans button[aria-pressed="true"]');
return {open: dialog.open, title: document.getElementById('chart-title').textContent,
        csv: document.getElementById('chart-csv').href, bands: bands,
        heads: [...document.querySelectorAll('#chart-plots h3')].map((h) => h.textContent).join(' | '),
        pressed: pressed ? pressed.dataset.span : null};
"""

CARD_SCRIPT = """
const card = document.querySelector('article.device[data-id="' + arguments[0] + '"]');
if (!card) return null;
const out = {state: card.querySelector('.state').textContent, values: {}, thresholds: {}, points: {},
             cause: card.querySelector('.cause') ? card.querySelector('.cause').textContent : null,
             stale: card.classList.contains('stale'),
             staleness: card.querySelector('.staleness') ? card.querySelector('.staleness').textContent : null,
             lastX: {}, scale: {}, labels: {}, units: {},
             name: card.querySelector('h3 .name').textContent,
             id: card.querySelector('h3 .id') ? card.querySelector('h3 .id').textContent : null};
for (const row of card.querySelectorAll('tr[data-signal]')) {
  const name = row.dataset.signal;
  out.values[name] = row.querySelector('.value').firstChild.textContent;
  out.labels[name] = row.querySelector('.name').textContent;
  out.units[name] = row.querySelector('.unit') ? row.querySelector('.unit').textContent.trim() : null;
  out.thresholds[name] = row.querySelector('.threshold').textContent;
  const lines = [...row.querySelectorAll('svg.plot polyline')];
  out.points[name] = lines.reduce((n, line) => n + line.getAttribute('points').trim().split(/\\s+/).length, 0);
  const last = lines.length ? lines[lines.length - 1].getAttribute('points').trim().split(/\\s+/).pop() : null;
  out.lastX[name] = last ? parseFloat(last.split(',')[0]) : null;
  const scale = row.querySelector('.scale');
  out.scale[name] = scale ? [scale.querySelector('.hi').textContent, scale.querySelector('.lo').textContent] : null;
}
return out;
"""


def click(driver, selector):
    driver.find_element(By.CSS_SELECTOR, selector).click()
    return True


def card(driver, data_id):
    return driver.execute_script(CARD_SCRIPT, data_id)


def card_state(driver, data_id):
    c = card(driver, data_id)
    return c and c["state"]


def card_values(driver, data_id):
    c = card(driver, data_id)
    return c and {s: shown_value(c["values"].get(s, "")) for s in SIGNALS}


# What the device list shows, read in one script run for the same reason:
# the cards' ids and received times in their order, the controls, and how
# many times the page has redrawn.
VIEW_SCRIPT = """
const text = (id) => document.getElementById(id).textContent;
const cards = [...document.querySelectorAll('#devices article.device')];
return {ids: cards.map((c) => Number(c.dataset.id)),
        received: cards.map((c) => c.querySelector('.received').textContent),
        filter: document.getElementById('filter').value,
        focused: document.activeElement ? document.activeElement.id : null,
        summary: text('summary'), shown: text('shown'), page: text('page'),
        flags: [...document.querySelectorAll('#summary .flag')].map((f) => [f.textContent, f.classList.contains('bad') ? 'bad' : f.classList.contains('warn') ? 'warn' : 'ok']),
        events: [...document.querySelectorAll('#events li .text')].map((e) => e.textContent),
        redraws: window.smdStatusTimings.updates.length};
"""


def view(driver):
    return driver.execute_script(VIEW_SCRIPT)


def received_clocks(v):
    """The cards' received times ("received 16:00:58"), in the cards' order."""
    return [re.search(r"received (\S+)", text).group(1) for text in v["received"]]


def write_config(folder, plugin, registers, tcp_port):
    devices = [
        {"dataId": 7, "transport": {"kind": "simulator", "registers": registers, "timeoutMs": 2000},
         "pollIntervalMs": 300, "setting": {"appSetting": {"b_mode": "3"}},
         "name": "boiler <b>north<b>",
         "signals": {"val_0500": {"high": 1000, "label": "flow <i>in</i>", "unit": "m³/h"},
                     "val_0502": {"label": "supply temperature", "unit": "°C"}}},
        {"dataId": 9, "transport": {"kind": "simulator", "registers": registers, "timeoutMs": 2000},
         "pollIntervalMs": 300},
        {"dataId": 8, "transport": {"kind": "tcp", "host": "127.0.0.1", "port": tcp_port,
                                    "timeoutMs": 200, "retries": 0},
         "pollIntervalMs": 300, "offlineAfterFailures": 2, "offlineRetryMs": 300},
    ]
    # A broker nothing listens for: the page must say it is down.
    publish = {"mqtt": {"host": "127.0.0.1", "port": 1, "clientId": "smd-browser-test"}}
    path = os.path.join(folder, "host.json")
    with open(path, "w") as f:
        json.dump({"plugin": plugin, "devices": devices, "publish": publish,
                   "history": {"maxSize": "64MB", "maxAge": "7d"}}, f)
    return path


def ramping_registers(folder, source):
    with open(source) as f:
        registers = json.load(f)
    registers["ramp"] = {"0x0501": 1}
    path = os.path.join(folder, "ramp.json")
    with open(path, "w") as f:
        json.dump(registers, f)
    return path


def start_host(processes, folder, host, config, history, extra=()):
    err = os.path.join(folder, "host-err.txt")
    records = os.path.join(folder, "records.jsonl")
    child = processes.start([host, "run", "--config", config, "--records", records, "--history",
                             history, "--metrics", "127.0.0.1:0"] + list(extra), err)
    port = int(line_matching(err, r"metrics: serving http://127\.0\.0\.1:(\d+)/metrics",
                             "smd-host's metrics address", child).group(1))
    return port, records


def page_checks(args, folder, processes):
    registers = ramping_registers(folder, args.registers)
    sim_err = os.path.join(folder, "simulate-err.txt")
    simulator = processes.start([args.host, "simulate", "--registers", registers,
                                 "--tcp", "127.0.0.1:0"], sim_err)
    tcp_port = int(line_matching(sim_err, r"on tcp 127\.0\.0\.1:(\d+)", "the simulator's port",
                                 simulator).group(1))
    config = write_config(folder, args.plugin, registers, tcp_port)
    # A history file whose name is markup: the page must show it as text.
    history = os.path.join(folder, "<img src=x onerror=alert(1)>.db")
    port, records = start_host(processes, folder, args.host, config, history)
    base = "http://127.0.0.1:%d" % port

    driver = browser(os.path.join(folder, "chromium"))
    try:
        driver.get(base + "/")
        for data_id in (7, 8, 9):
            wait_for(lambda: card_state(driver, data_id) == "online", "device %d shown online" % data_id)
        driver.execute_script("window.smdNotReloaded = true;")

        # Latest values as in the record stream.
        for data_id in (7, 8, 9):
            def shown_in_stream():
                shown = card_values(driver, data_id)
                return any(r["dataId"] == data_id and all(same_number(r[s], shown[s]) for s in SIGNALS)
                           for r in records_of(records))
            wait_for(shown_in_stream, "device %d's values as in a record of the stream" % data_id)
        threshold = card(driver, 7)["thresholds"]["val_0500"]
        check(threshold in ("high", "normal"), "device 7's val_0500 threshold state: %r" % threshold)

        # The page changes without a reload.
        first = card_values(driver, 7)["val_0500"]
        wait_for(lambda: card_values(driver, 7)["val_0500"] != first, "device 7's val_0500 changing")

        # Plots: a line per signal through two points of the window (one per
        # 5 s) and the latest value.
        wait_for(lambda: all(n >= 3 for n in card(driver, 7)["points"].values()) and
                 len(card(driver, 7)["points"]) == len(SIGNALS), "plots of device 7's signals", bound=20)

        # The TCP device's simulator is killed: shown offline within its
        # failure count (2 failed rounds of 300 ms + 200 ms timeout), plus
        # the page's 1 s update and a margin for a loaded machine.
        simulator.kill()
        simulator.wait()
        killed = time.monotonic()
        wait_for(lambda: card_state(driver, 8) == "offline", "device 8 shown offline", bound=2 * 0.5 + 1.0 + 4.0)
        offline_after = time.monotonic() - killed
        cause = card(driver, 8)["cause"]
        check(cause, "device 8's offline cause shown")
        check(driver.execute_script("return window.smdNotReloaded === true;"), "the page was not reloaded")
        check(card_state(driver, 7) == "online", "device 7 still online")

        # Trouble at a glance: the offline device and the broker, each a word
        # with its colour; the events list saying the device went offline.
        wait_until(lambda: view(driver)["flags"],
                   lambda f: ["1 offline", "bad"] in f and ["broker down", "bad"] in f,
                   "the header naming the offline device and the broker down")
        wait_until(lambda: view(driver)["events"], lambda e: any("device 8 is offline" in x for x in e),
                   "the event log saying device 8 went offline")
        # Its values are marked stale, with their age; its plot ends before
        # now, while a live device's runs to now.
        wait_until(lambda: card(driver, 8), lambda c: c["stale"] and c["staleness"] and
                   re.match(r"values \d+ s old: not live", c["staleness"]), "device 8's values marked stale")
        check(not card(driver, 7)["stale"], "device 7's values not stale")
        # (The axis runs to now: the offline device's line stops short of the
        # live one's, by more as time goes on.)
        wait_until(lambda: (card(driver, 8)["lastX"]["val_0500"], card(driver, 7)["lastX"]["val_0500"]),
                   lambda xs: None not in xs and xs[0] <= xs[1] - 5,
                   "device 8's plot ending before now, device 7's running to it")
        hi, lo = card(driver, 7)["scale"]["val_0500"]
        check(float(hi) >= float(lo), "device 7's plot scale %s..%s" % (lo, hi))
        # The default order puts trouble first: offline, then alarms, then the rest.
        status_now = get_json(base + "/api/v1/status")
        rank = {d["dataId"]: (0 if d["status"] == "offline" else
                              1 if any(t["state"] in ("high", "low") for t in d["thresholds"].values()) else 2)
                for d in status_now["devices"]}
        expected = sorted(rank, key=lambda i: (rank[i], i))
        check(expected[0] == 8, "device 8 ranked first: %s" % rank)
        wait_until(lambda: view(driver)["ids"], lambda ids: ids == expected, "trouble first: %s" % expected)
        history_text = driver.find_element(By.ID, "history").text
        check("of 64.0 MiB" in history_text and "younger than 7 d" in history_text,
              "the history's size against its bound, and its age bound: %r" % history_text)
        if args.screenshots:
            driver.set_window_size(1280, 1000)
            time.sleep(1.5)  # a redraw at the new size
            driver.save_screenshot(os.path.join(args.screenshots, "status-page-desktop.png"))

        # Offline first, the others by data id; back to the data id order.
        Select(driver.find_element(By.ID, "sort")).select_by_value("state")
        wait_until(lambda: view(driver)["ids"], lambda ids: ids == [8, 7, 9], "offline first: device 8, 7, 9")
        Select(driver.find_element(By.ID, "sort")).select_by_value("id")
        wait_until(lambda: view(driver)["ids"], lambda ids: ids == [7, 8, 9], "by data id: device 7, 8, 9")

        # Names, labels and units as configured, as text; the data id beside the name.
        seven = card(driver, 7)
        check(seven["name"] == "boiler <b>north<b>" and seven["id"] == "#7",
              "device 7 by its name, with its data id: %r %r" % (seven["name"], seven["id"]))
        check(seven["labels"]["val_0500"] == "flow <i>in</i>" and seven["units"]["val_0500"] == "m³/h",
              "val_0500's label and unit: %r %r" % (seven["labels"], seven["units"]))
        check(seven["labels"]["val_0504"] == "val_0504" and seven["units"]["val_0504"] is None,
              "a signal without a label by its name, without a unit")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#devices b, #devices i")) == 0,
              "no element made from a name or label")
        check(card(driver, 9)["id"] is None, "a device without a name by its data id alone")

        # The chart: a click opens the device's history over the hour, drawn
        # from the host's thinned answer, with the CSV of that span; the day
        # is a click away.
        # (The cards are redrawn under the pointer: a click that meets a
        # redrawn button is tried again, as a user would.)
        wait_for(lambda: click(driver, 'article.device[data-id="7"] button.open-chart'),
                 "a click on device 7's chart button")
        chart = wait_until(lambda: driver.execute_script(CHART_SCRIPT),
                           lambda c: c["open"] and len(c["bands"]) == len(SIGNALS) and
                           all(n >= 2 for n in c["bands"].values()),
                           "device 7's chart with a band per signal")
        check(chart["title"] == "boiler <b>north<b> (#7)", "the chart's title: %r" % chart["title"])
        check(chart["csv"].endswith("/api/v1/history.csv?device=7&span=1h"), "the CSV link: %r" % chart["csv"])
        check("flow <i>in</i>" in chart["heads"] and "m³/h" in chart["heads"], "labels on the chart: %r" % chart["heads"])
        csv = urllib.request.urlopen(chart["csv"], timeout=30).read().decode()
        rows = [line for line in csv.splitlines()[1:] if line]
        check(len(rows) >= 2, "the CSV link giving the hour's rows: %d" % len(rows))
        check(rows[0].split(",")[0] != "", "a CSV row with its cells: %r" % rows[0])
        if args.screenshots:
            driver.set_window_size(1280, 1000)
            time.sleep(1.5)  # a redraw at the new size
            driver.save_screenshot(os.path.join(args.screenshots, "status-page-chart.png"))
        wait_for(lambda: click(driver, '#chart-spans button[data-span="1d"]'), "a click on the day's span")
        wait_until(lambda: driver.execute_script(CHART_SCRIPT),
                   lambda c: c["csv"].endswith("span=1d") and c["pressed"] == "1d" and c["bands"],
                   "the day's chart")
        driver.find_element(By.ID, "chart-close").click()
        wait_until(lambda: driver.execute_script(CHART_SCRIPT)["open"], lambda o: not o, "the chart closed")

        # Texts from the host are text: the history's name appears as written.
        history_text = driver.find_element(By.ID, "history").text
        check("<img src=x onerror=alert(1)>" in history_text, "history path shown as text: %r" % history_text)
        check(len(driver.find_elements(By.TAG_NAME, "img")) == 0, "no element made from a text")

        # The JSON endpoint matches the record stream.
        status = get_json(base + "/api/v1/status")
        stream = records_of(records)
        for d in status["devices"]:
            if d["lastRecordTime"] is None:
                continue
            check(any(r["dataId"] == d["dataId"] and r["time"] == d["lastRecordTime"] and
                      all(same_number(r[s], d["values"][s]) for s in SIGNALS) for r in stream) or
                  wait_for(lambda: any(r["dataId"] == d["dataId"] and r["time"] == d["lastRecordTime"] and
                                       all(same_number(r[s], d["values"][s]) for s in SIGNALS)
                                       for r in records_of(records)), "record line", bound=5),
                  "device %d's JSON values in the record stream" % d["dataId"])
        by_id = {d["dataId"]: d for d in status["devices"]}
        check(by_id[8]["status"] == "offline" and by_id[7]["status"] == "online", "states in the JSON")

        if args.screenshot:
            driver.set_window_size(1280, 900)
            driver.save_screenshot(args.screenshot)

        # Nothing from outside this listener; no console errors (CSP
        # violations and failed loads show there too).
        requested = requested_urls(driver, base + "/")
        check(any(u.endswith("/app.js") for u in requested), "the page's requests seen: %s" % requested)
        outside = [u for u in requested if not u.startswith(base + "/")]
        check(not outside, "requests outside %s: %s" % (base, outside))
        errors = console_errors(driver)
        check(not errors, "browser console errors: %s" % errors)

        # A phone's screen: the cards fit its width, the devices come first
        # and the rest is folded (the page decides when it loads).
        driver.set_window_size(390, 844)
        driver.get(base + "/")
        wait_for(lambda: card_state(driver, 8) == "offline", "device 8 shown offline on a phone")
        width = driver.execute_script("return document.documentElement.scrollWidth;")
        check(width <= 390 + 1, "page %d px wide on a 390 px screen" % width)
        layout = driver.execute_script("""
            const top = (id) => document.getElementById(id).getBoundingClientRect().top;
            return {devices: top('device-section'), outputs: top('outputs'), buses: top('bus-section'),
                    open: [...document.querySelectorAll('details.fold')].filter((d) => d.open).length};""")
        check(layout["devices"] < layout["outputs"] and layout["devices"] < layout["buses"],
              "devices first on a phone: %s" % layout)
        check(layout["open"] == 0, "the rest folded on a phone: %s" % layout)
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "status-page-phone.png"))
        print("device shown offline %.1f s after its simulator was killed" % offline_after)
    finally:
        driver.quit()


def scale_checks(args, folder, processes):
    """1,000 devices: 5 simulate processes of 200 slaves each."""
    slaves_per = 200
    endpoints = []
    for n in range(5):
        err = os.path.join(folder, "sim-%d.txt" % n)
        slaves = []
        for s in range(1, slaves_per + 1):
            slaves += ["--slave", "%d=%s" % (s, args.registers)]
        child = processes.start([args.host, "simulate"] + slaves + ["--tcp", "127.0.0.1:0"], err)
        endpoints.append(int(line_matching(err, r"on tcp 127\.0\.0\.1:(\d+)", "simulator %d's port" % n,
                                           child).group(1)))
    devices = []
    for n, port in enumerate(endpoints):
        for s in range(1, slaves_per + 1):
            devices.append({"dataId": n * slaves_per + s,
                            "transport": {"kind": "tcp", "host": "127.0.0.1", "port": port, "slave": s,
                                          "timeoutMs": 2000},
                            "pollIntervalMs": 2000})
    config = os.path.join(folder, "scale.json")
    with open(config, "w") as f:
        json.dump({"plugin": args.plugin, "devices": devices}, f)
    port, _ = start_host(processes, folder, args.host, config, os.path.join(folder, "scale.db"))
    base = "http://127.0.0.1:%d" % port
    wait_for(lambda: sum(d["status"] == "online" for d in get_json(base + "/api/v1/status")["devices"]) == 1000,
             "1,000 devices online", bound=60, step=0.5)

    driver = browser(os.path.join(folder, "chromium-scale"))
    try:
        started = time.monotonic()
        driver.get(base + "/")
        wait_until(lambda: view(driver), lambda v: "1000 devices" in v["summary"], "the summary of 1,000 devices")
        shown_after = time.monotonic() - started
        wait_until(lambda: view(driver), lambda v: v["redraws"] >= 5, "five updates", bound=30)

        # Filter: one device among 1,000. The filter matches the bus too, and
        # each simulator's port is the kernel's pick: a number no bus holds
        # (a port such as 47770 holds "777") leaves one device alone.
        buses = {d["bus"] for d in get_json(base + "/api/v1/status")["devices"]}
        target = next(n for n in range(777, 1000) if not any(str(n) in bus for bus in buses))
        # Typed a key at a time into the focused field with the page redrawing
        # between the keys, as a user types while the list updates: the next
        # key goes wherever the focus is, so the whole number in the field
        # shows that neither its text nor the focus was lost to a redraw.
        driver.find_element(By.ID, "filter").click()
        for key in str(target):
            before = view(driver)["redraws"]
            ActionChains(driver).send_keys(key).perform()
            # The key's own two redraws (at once, and once its samples are
            # in) and at least one of the page's updates.
            wait_until(lambda: view(driver), lambda v: v["redraws"] >= before + 3,
                       "the page redrawing after the key %s" % key)
        alone = {"ids": [target], "filter": str(target), "focused": "filter"}
        wait_until(lambda: view(driver), lambda v: {k: v[k] for k in alone} == alone,
                   "the filter keeping device %d alone, its text and the focus kept" % target)

        # Paging through the whole list by data id; changing the sort goes
        # back to the first page.
        driver.find_element(By.ID, "filter").clear()
        driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'));")
        pages = (1000 + 59) // 60

        def wait_for_page(number, first_id):
            wait_until(lambda: view(driver),
                       lambda v: v["ids"] == list(range(first_id, first_id + 60)) and
                       v["page"] == "page %d of %d" % (number, pages) and v["shown"] == "1000 of 1000 shown",
                       "page %d of %d: devices %d to %d" % (number, pages, first_id, first_id + 59))
        wait_for_page(1, 1)
        driver.find_element(By.ID, "next").click()
        wait_for_page(2, 61)
        driver.find_element(By.ID, "prev").click()
        wait_for_page(1, 1)
        driver.find_element(By.ID, "next").click()
        wait_for_page(2, 61)
        # Least recently received first: the received times (to the second)
        # never decrease down the page.
        Select(driver.find_element(By.ID, "sort")).select_by_value("received")
        wait_until(lambda: view(driver),
                   lambda v: len(v["ids"]) == 60 and v["page"] == "page 1 of %d" % pages and
                   received_clocks(v) == sorted(received_clocks(v)),
                   "a first page of 60 devices, least recently received first")
        timings = driver.execute_script("return window.smdStatusTimings;")
        updates = sorted(timings["updates"])
        # Each figure beside the time of one bare fetch of the JSON, the
        # reference measured in the same browser at the same moment.
        fetch_ms = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const t0 = performance.now();
            fetch('/api/v1/status', {cache: 'no-store'}).then(r => r.json()).then(() => done(performance.now() - t0));
        """)
        median = updates[len(updates) // 2]
        print("1000 devices: first render %.1f ms, update median %.1f ms (max %.1f ms over %d); "
              "bare fetch+parse of /api/v1/status %.1f ms; page shown %.1f s after loading; "
              "render/fetch %.2f (first), %.2f (update)"
              % (timings["first"], median, updates[-1], len(updates), fetch_ms, shown_after,
                 timings["first"] / fetch_ms, median / fetch_ms))
        errors = console_errors(driver)
        check(not errors, "browser console errors: %s" % errors)
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the smd-host executable")
    parser.add_argument("--plugin", required=True, help="qv520.so")
    parser.add_argument("--registers", required=True, help="a simulator register file")
    parser.add_argument("--screenshot", help="where to save a screenshot of the page")
    parser.add_argument("--screenshots", help="a folder for the page at a desktop's and a phone's width")
    parser.add_argument("--no-scale", action="store_true", help="leave out the 1,000-device run")
    args = parser.parse_args()
    for name in ("host", "plugin", "registers", "screenshot", "screenshots"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if webdriver is None or not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print("SKIPPED: needs chromium, chromium-driver and python3-selenium "
              "(bash scripts/setup.sh test installs them)")
        return SKIP
    folder = tempfile.mkdtemp(prefix="smd-browser-")
    processes = Processes()
    try:
        page_checks(args, folder, processes)
        processes.stop_all()
        processes = Processes()
        if not args.no_scale:
            scale_checks(args, folder, processes)
        print("passed")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".txt"):
                with open(os.path.join(folder, name)) as f:
                    print("--- %s:\n%s" % (name, f.read()[-3000:]))
        return 1
    finally:
        processes.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
