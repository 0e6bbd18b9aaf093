#!/usr/bin/python3
"""The devhost page in headless Chromium: devhost (its clocks 60 times as fast under libfaketime) polls three
vu7-sim slaves on pseudo-terminals, one of which leaves every third request unanswered; the page's readings,
plot, register writes, device states, active alarms and health are checked against devhost's own events,
history and API, before and after a reload. Leaves page.png in the scratch folder.
With --https devhost serves the page over TLS, with a certificate of an authority the test makes."""
import argparse
import base64
import hashlib
import json
import math
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

p = argparse.ArgumentParser()
for name in ("devhost", "sim", "plugin", "faketime", "signal-map", "scratch", "chromedriver", "chromium"):
    p.add_argument("--" + name, required=True)
p.add_argument("--https", action="store_true", help="serve over TLS (needs the openssl tool)")
p.add_argument("--openssl", default="/usr/bin/openssl")
args = p.parse_args()

TOKEN = "page-test-token"
PATIENCE = 30

scratch = args.scratch
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(os.path.join(scratch, "ini"))
shutil.copy(args.signal_map, os.path.join(scratch, "ini", "1201.yaml"))
with open(os.path.join(scratch, "token"), "w") as f:
    f.write(TOKEN + "\n")

processes = []


def make_certificates():
    """A test authority (ca.pem) and a certificate it signed for 127.0.0.1 (cert.pem, key.pem), in the scratch
    folder; returns the base64 SHA-256 of the certificate's public key, as Chromium's flag takes it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(scratch, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    for step in (["req", "-x509"] + ec + ["-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "2",
                                          "-subj", "/CN=devhost page test CA"],
                 ["req"] + ec + ["-keyout", "key.pem", "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
                 ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
                  "-out", "cert.pem", "-days", "2", "-extfile", "server.ext"]):
        subprocess.run([args.openssl] + step, cwd=scratch, check=True, capture_output=True)
    public = subprocess.run([args.openssl, "x509", "-in", "cert.pem", "-noout", "-pubkey"], cwd=scratch, check=True,
                            capture_output=True).stdout
    der = subprocess.run([args.openssl, "pkey", "-pubin", "-outform", "DER"], cwd=scratch, input=public, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def start(argv, name, env=None):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(scratch, name + ".out"), "w"),
                            stderr=open(os.path.join(scratch, name + ".err"), "w"), env=env)
    processes.append(proc)
    return proc


def wait_for(what, check, patience=PATIENCE):
    until = time.monotonic() + patience
    while True:
        try:
            got = check()
        except (StaleElementReferenceException, NoSuchElementException):
            got = None  # the page redrew what was being read, or has not drawn it yet: not yet
        if got:
            return got
        if time.monotonic() > until:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.1)


def events(kind, device):
    found = []
    with open(os.path.join(scratch, "devhost.out")) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            e = json.loads(line)
            if e["event"] == kind and e.get("device") == device:
                found.append(e)
    return found


def sim(link, *extra):
    proc = start([args.sim, "--pty", os.path.join(scratch, link)] + list(extra), link)
    wait_for(link, lambda: os.path.islink(os.path.join(scratch, link)))
    return proc


driver = None
try:
    room_sim = sim("room.pty", "--seed", "3")
    sim("wrong.pty", "--wrong-echo")
    sim("flaky.pty", "--no-reply-every", "3")
    # Under the fast clock 60 s of time-out and of interval are one real second. Ports are named from devhost's
    # folder (-C), so that the page and its screenshot show nothing of the machine's folders.
    bus = {"timeoutMs": 60000, "backoffMaxMs": 60000}
    config = {"devices": [
        {"name": name, "plugin": args.plugin, "dataId": 1201, "bus": dict(bus, port=link),
         "setting": {"appSetting": {"b_mode": "1"}}}
        for name, link in (("room-1", "room.pty"), ("wrong-1", "wrong.pty"), ("flaky-1", "flaky.pty"))]}
    config["devices"][0]["ao"] = {"041810%d001" % i: {"absBand": 0.5} for i in range(1, 6)}
    # The temperature is past its limit from the first round: an alarm stays active.
    config["devices"][0]["thresholds"] = {"0416102011": {"high": 5, "level": 2}}
    with open(os.path.join(scratch, "host.json"), "w") as f:
        json.dump(config, f)
    env = dict(os.environ, LD_PRELOAD=args.faketime, FAKETIME="+0 x60")
    tls = []
    if args.https:
        spki = make_certificates()
        tls = ["--tls-cert", "cert.pem", "--tls-key", "key.pem"]
    devhost = start([args.devhost, "-C", scratch, "--config", "host.json", "--history", "history.sqlite",
                     "--interval", "30", "--listen", "0", "--token-file", "token"] + tls, "devhost", env)
    base = wait_for("devhost's API", lambda: (re.findall(r"API on (https?://\S+)/\n",
                                                         open(os.path.join(scratch, "devhost.err")).read()) or [None])[0])
    assert base.startswith("https://" if args.https else "http://"), base
    # urllib's requests trust the test's authority; Chromium, whose trust store is the system's, takes the
    # certificate by its public key, and no other certificate.
    client_tls = ssl.create_default_context(cafile=os.path.join(scratch, "ca.pem")) if args.https else None

    options = webdriver.ChromeOptions()
    options.binary_location = args.chromium
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(scratch, "chromium-profile"),
                 "--window-size=1280,1500"):
        options.add_argument(flag)
    if args.https:
        options.add_argument("--ignore-certificate-errors-spki-list=" + spki)
    driver = webdriver.Chrome(service=Service(args.chromedriver, log_output=os.path.join(scratch, "chromedriver.log")),
                              options=options)
    driver.get(base + "/#token=" + TOKEN)
    print("page:", driver.title, base)
    if args.https:
        assert driver.execute_script("return location.protocol === 'https:' && window.isSecureContext;")

    # Readings: the page's tiles equal the last readings event that devhost wrote.
    def page_readings():
        return {e.get_attribute("data-reading"): e.text
                for e in driver.find_elements(By.CSS_SELECTOR, 'b.reading[data-device="room-1"]')}

    def readings_match():
        shown = page_readings()
        last = events("readings", "room-1")
        if not shown or not last:
            return None
        expected = last[-1]["readings"]
        numbers = {k: v for k, v in expected.items() if isinstance(v, (int, float))}
        if all(k in shown and math.isclose(float(shown[k]), v, rel_tol=1e-6) for k, v in numbers.items()):
            return (shown, last[-1]["round"])
        return None
    shown, round_ = wait_for("the page's readings to equal the last readings event", readings_match)
    print("readings: the page shows", shown, "= the readings event of round", round_)
    assert float(shown["湿度"]) != 0

    # A register write from the form, then one through the slave that echoes wrongly.
    def write(device, address, values):
        wait_for("the form's devices", lambda: driver.find_elements(By.CSS_SELECTOR, '#write-device option[value="%s"]' % device))
        Select(driver.find_element(By.ID, "write-device")).select_by_value(device)
        for field, text in (("write-address", address), ("write-values", values)):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(text)
        driver.find_element(By.CSS_SELECTOR, "#write-form button").click()
        out = driver.find_element(By.ID, "write-outcome")
        wait_for("the write's outcome", lambda: out.get_attribute("data-outcome"))
        return out.get_attribute("data-outcome"), out.text
    outcome, text = write("room-1", "5", "1")
    print("write room-1 5=1:", text)
    assert outcome == "1", text
    outcome, text = write("wrong-1", "5", "2")
    print("write wrong-1 5=2:", text)
    assert outcome == "3", text
    controls = events("control", "room-1")
    assert controls and controls[-1]["outcome"] == 1, controls

    # The simulator stops: no more rows for room-1. The hour's plot has one point per history row of its window.
    room_sim.send_signal(signal.SIGSTOP)
    time.sleep(1.5)  # the exchange in flight, if any, runs out and its row is stored
    Select(driver.find_element(By.ID, "plot-device")).select_by_value("room-1")
    Select(driver.find_element(By.ID, "plot-window")).select_by_value("3600")
    driver.execute_script("window.devhostPlot = {};")
    driver.find_element(By.ID, "plot-reload").click()
    try:
        plot = wait_for("the plot", lambda: driver.execute_script(
            "return window.devhostPlot.device === 'room-1' && state.plot ? "
            "{from: window.devhostPlot.from, points: state.plot.numRows()} : null;"))
    except AssertionError:
        print("the plot's state:", driver.execute_script(
            "return {plot: window.devhostPlot, info: document.getElementById('plot-info').textContent, "
            "latest: state.latest, drawn: !!state.plot};"))
        raise
    request = urllib.request.Request(base + "/devices/room-1/history?limit=10000&from=" + plot["from"],
                                     headers={"Authorization": "Bearer " + TOKEN})
    rows = json.load(urllib.request.urlopen(request, timeout=10, context=client_tls))["rows"]
    print("plot: %d points since %s; the history has %d rows of room-1 since then" % (plot["points"], plot["from"], len(rows)))
    assert len(rows) >= 3 and plot["points"] == len(rows), (plot, len(rows))

    # A minute of silence (a second of real time): room-1 is silent, the health says so, its alarm stays.
    def api_get(path):
        request = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + TOKEN})
        try:
            return json.load(urllib.request.urlopen(request, timeout=10, context=client_tls))
        except urllib.error.HTTPError as e:
            return json.load(e)

    def cell(device, name):
        return driver.find_element(By.CSS_SELECTOR, 'tr[data-device="%s"] td.%s' % (device, name))

    alarms = api_get("/alarms")
    assert [(a["device"], a["level"]) for a in alarms] == [("room-1", 2)], alarms

    def lead_is_right(when):
        wait_for("room-1 silent on the page " + when,
                 lambda: cell("room-1", "state").get_attribute("data-state") in ("silent", "backing off"))
        for device in ("wrong-1", "flaky-1"):
            assert cell(device, "state").get_attribute("data-state") == "online", (device, cell(device, "state").text)
        wait_for("the health reasons " + when, lambda: driver.find_elements(
            By.CSS_SELECTOR, '#health-reasons li[data-reason="device_silent"]'))
        assert driver.find_element(By.ID, "health").text == "failing"
        health = api_get("/health")
        shown_reasons = [e.get_attribute("data-reason") for e in driver.find_elements(By.CSS_SELECTOR, "#health-reasons li")]
        assert shown_reasons == [r["reason"] for r in health["reasons"]] == ["device_silent"], (shown_reasons, health)
        row = wait_for("the active alarm " + when,
                       lambda: driver.find_elements(By.CSS_SELECTOR, '#alarms tr[data-device="room-1"]'))[0]
        level = row.find_element(By.CSS_SELECTOR, "td.level").text
        since = row.find_element(By.CSS_SELECTOR, "td.since").text
        assert (level, since) == ("2", alarms[0]["since"]), (level, since, alarms)
        # room-1's last poll failed: its last readings are still shown.
        last = events("readings", "room-1")[-1]["readings"]
        shown = wait_for("room-1's last readings " + when, lambda: page_readings() or None)
        for name, value in last.items():
            if isinstance(value, (int, float)):
                assert math.isclose(float(shown[name]), value, rel_tol=1e-6), (name, shown, last)
        print(when + ": room-1", cell("room-1", "state").text, "| alarm level", level, "since", since,
              "| health:", shown_reasons, "| readings", shown)

    lead_is_right("live")
    events_shown = len(driver.find_elements(By.CSS_SELECTOR, "#events li"))
    assert events_shown > 0
    print("events listed:", events_shown)
    driver.refresh()
    lead_is_right("after a reload")

    def viewport(width, height, mobile):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        time.sleep(0.5)
    viewport(1100, 800, False)
    viewport(1100, driver.execute_script("return document.documentElement.scrollHeight;"), False)
    driver.save_screenshot(os.path.join(scratch, "page.png"))
    viewport(390, 800, True)
    viewport(390, driver.execute_script("return document.documentElement.scrollHeight;"), True)
    width = driver.execute_script("return document.documentElement.scrollWidth;")
    driver.save_screenshot(os.path.join(scratch, "page-phone.png"))
    print("phone-sized: page width %d px at a 390 px window" % width)
    assert width <= 400, width
    print("screenshots:", os.path.join(scratch, "page.png"), os.path.join(scratch, "page-phone.png"))
finally:
    if driver is not None:
        driver.quit()
    for proc in reversed(processes):
        try:
            proc.send_signal(signal.SIGCONT)
            proc.terminate()
            proc.wait(timeout=10)
        except Exception:
            proc.kill()
