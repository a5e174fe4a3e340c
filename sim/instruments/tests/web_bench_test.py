#!/usr/bin/python3
"""The web bench in a real browser: quenza-sim --web on the real firmware image, its page in
headless Chromium driven by Selenium (python3-selenium, chromium-driver), and its guards met
with plain HTTP requests.

    web_bench_test.py CASE     (CASES below; QUENZA_SIM and QUENZA_FIRMWARE_ELF name the build)

QUENZA_UPDATE_SCREENSHOTS=1 writes the reference pictures instead of comparing with them."""

import http.client
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SIM = os.environ.get("QUENZA_SIM", "build/sim/quenza-sim")
FIRMWARE = os.environ.get("QUENZA_FIRMWARE_ELF", "build/firmware/quenza.elf")
FOUR_SENSORS = os.environ.get("QUENZA_FOUR_SENSORS_ELF", "build/firmware/quenza_four_sensors.elf")
SOURCE = os.path.dirname(os.path.abspath(__file__))
REFERENCES = os.path.join(SOURCE, "web")
README_SCREENSHOT = os.path.join(SOURCE, "..", "..", "..", "docs", "web-bench.png")
UPDATE = os.environ.get("QUENZA_UPDATE_SCREENSHOTS") == "1"
WINDOW = (1280, 1180)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, seconds=15.0):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


BOARDS = []  # each board started, whose standard error a failure shows


class Board:
    """quenza-sim --web 0 as a process; its page's address from standard error."""

    def __init__(self, *args, firmware=FIRMWARE):
        BOARDS.append(self)
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="quenza-web-")
        self.err_path = os.path.join(self.dir, "stderr")
        self.out_path = os.path.join(self.dir, "stdout")
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([SIM, "--web", "0", *args, firmware],
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        found = wait_for("the web bench's address on stderr",
                         lambda: re.search(r"web bench on (http://127\.0\.0\.1:(\d+)/)\n",
                                           self.err()) or self.process.poll() is not None)
        check(found is not True, "quenza-sim ended: " + self.err())
        self.url = found.group(1)
        self.port = int(found.group(2))

    def err(self):
        with open(self.err_path, encoding="latin-1") as f:
            return f.read()

    def out(self):
        with open(self.out_path, encoding="latin-1") as f:
            return f.read()

    def wait(self, seconds=30):
        return self.process.wait(seconds)

    def report(self):
        return "quenza-sim %s: exit %s, stderr:\n%s" % (" ".join(self.args), self.process.poll(),
                                                       self.err())

    def close(self):
        self.said = self.report()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def started(what, process, ready, seconds=20):
    """Waits for `ready()` to give a value while `process` runs, and returns it."""
    deadline = time.monotonic() + seconds
    while True:
        value = ready()
        if value:
            return value
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.05)


def stopped(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def browser(profile_dir):
    """A headless Chromium and a chromedriver attached to it: (the driver, their processes).

    Both are reached by address, never as "localhost", which a machine without an /etc/hosts
    (a minimal chroot, a container) cannot resolve: Chromium starts on its own with its
    DevTools on 127.0.0.1, and chromedriver, on a port of 127.0.0.1, attaches to it."""
    from selenium import webdriver

    flags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", "--force-device-scale-factor=1",
             "--font-render-hinting=none", "--user-data-dir=" + profile_dir,
             "--window-size=%d,%d" % WINDOW, "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", "about:blank"]
    # Chromium starts as root only without its sandbox; users are not root.
    if os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")
    processes = []
    try:
        chromium = subprocess.Popen([shutil.which("chromium") or "/usr/bin/chromium", *flags],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(chromium)
        active = os.path.join(profile_dir, "DevToolsActivePort")

        def devtools_port():
            try:
                with open(active) as file:
                    return int(file.readline())
            except (OSError, ValueError):
                return None

        devtools = started("chromium", chromium, devtools_port)
        port = free_port()
        driver_process = subprocess.Popen(
            [shutil.which("chromedriver") or "/usr/bin/chromedriver", "--port=%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(driver_process)
        started("chromedriver", driver_process, lambda: listening(port))
        options = webdriver.ChromeOptions()
        options.debugger_address = "127.0.0.1:%d" % devtools
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        return webdriver.Remote(command_executor="http://127.0.0.1:%d" % port,
                                options=options), processes
    except Exception:
        for process in reversed(processes):
            stopped(process)
        raise


class Page:
    """The bench's page in a browser of its own."""

    def __init__(self, board=None):
        self.profile = tempfile.mkdtemp(prefix="quenza-chromium-")
        self.driver, self.processes = browser(self.profile)
        if board is not None:
            self.open(board)

    def open(self, board):
        self.driver.get(board.url)
        wait_for("the page's first frame", lambda: self.text("state") not in ("", "connecting"))

    def element(self, id_):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : ''", id_)

    def seconds(self):
        return float(self.text("time").split()[0])

    def serial_lines(self):
        return [line for line in self.text("serial").split("\n") if line]

    def notes(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#notes li')].map(e => e.textContent)")

    def type_into(self, id_, text):
        from selenium.webdriver.common.keys import Keys
        field = self.element(id_)
        field.clear()
        field.send_keys(text + Keys.ENTER)

    def errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE"]

    def close(self):
        try:
            self.driver.quit()
        finally:
            for process in reversed(self.processes):
                stopped(process)
            shutil.rmtree(self.profile, ignore_errors=True)


def first_reading(*args):
    """What a plain run's first Distancia1 line reads with these flags."""
    out = subprocess.run([SIM, "--duration", "0.3", *args, FIRMWARE], capture_output=True,
                         check=True, text=True, encoding="latin-1").stdout
    return re.search(r"Distancia1=[\d.]+", out).group(0)


# --- pictures: the PNGs Chromium writes, read without a library ---

def read_png(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    check(depth == 8 and color in (2, 6) and interlace == 0, "unexpected PNG format")
    channels = 4 if color == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        filter_type = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if filter_type == 1:
                line[i] = (line[i] + left) & 255
            elif filter_type == 2:
                line[i] = (line[i] + up) & 255
            elif filter_type == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif filter_type == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 255
        rows.append(bytes(line))
        previous = line
    pixels = [tuple(row[x * channels:x * channels + 3]) for row in rows for x in range(width)]
    return width, height, pixels


def differing_share(a, b, channel_tolerance=64):
    """The share of pixels where some channel differs by more than the tolerance."""
    (wa, ha, pa), (wb, hb, pb) = a, b
    check((wa, ha) == (wb, hb), "picture size %dx%d, the reference's %dx%d" % (wa, ha, wb, hb))
    differ = sum(1 for p, q in zip(pa, pb)
                 if max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2])) > channel_tolerance)
    return differ / len(pa)


def near(picture, rgb, tolerance=40):
    return sum(1 for p in picture[2] if all(abs(p[i] - rgb[i]) <= tolerance for i in range(3)))


def compare_with_reference(png, path, allowed_share):
    if UPDATE:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return
    check(os.path.exists(path), path + " missing: QUENZA_UPDATE_SCREENSHOTS=1 writes it")
    with open(path, "rb") as f:
        reference = read_png(f.read())
    share = differing_share(read_png(png), reference)
    print("%s: %.3f%% of the pixels differ from the reference" % (os.path.basename(path), 100 * share))
    if share > allowed_share:
        failed = os.path.join(tempfile.gettempdir(), os.path.basename(path))
        with open(failed, "wb") as f:
            f.write(png)
        raise Failure("%s: %.2f%% of the pixels differ (at most %.2f%%); the new picture is %s"
                      % (path, 100 * share, 100 * allowed_share, failed))


# --- the cases ---

def case_loads():
    """The page loads: the banner and a reading in the serial terminal, the time running, the
    bench drawn with every wire, and no error in the browser's console."""
    board = Board("--speed", "4")
    page = Page(board)
    try:
        lines = wait_for("a reading in #serial", lambda: (
            lambda ls: ls if any(l.startswith("Distancia1=") for l in ls) else None)(
                page.serial_lines()))
        check(lines[0] == "INICIANDO", "the first line is %r, not the banner" % lines[0])
        before = page.seconds()
        wait_for("the time to run", lambda: page.seconds() > before + 0.2)
        wires = page.driver.execute_script("return document.querySelectorAll('#drawing .wire').length")
        check(wires == 5, "%d wires drawn, not PB0, PB1, PB2, PA9 and PA10" % wires)
        check(page.text("readings") == "" and page.element("readings").tag_name == "canvas",
              "no plot canvas")
        errors = page.errors()
        check(not errors, "console errors: %s" % errors)
    finally:
        page.close()
        board.close()


def case_four_sensors():
    """Another bench, from its file: the page draws its parts and every wire it has, offers a
    field for each sensor, and sets one by its name."""
    bench = os.path.join(tempfile.mkdtemp(prefix="quenza-bench-"), "bench.yaml")
    with open(bench, "w") as f:
        f.write("bench:\n  sensors:\n"
                "    - {name: sensor1, trigger: PB0, echo: PB1}\n"
                "    - {name: sensor2, trigger: PB0, echo: PB2}\n"
                "    - {name: sensor3, trigger: PB0, echo: PA0}\n"
                "    - {name: sensor4, trigger: PB5, echo: PA1, line: \"Distancia4=\"}\n")
    board = Board("--speed", "4", "--bench", bench, firmware=FOUR_SENSORS)
    page = Page(board)
    try:
        names = page.driver.execute_script(
            "return [...document.querySelectorAll('#drawing .wire + title')].map(e => e.textContent)")
        check(names == ["PB0_trigger", "PB1_sensor1_echo", "PB2_sensor2_echo", "PA0_sensor3_echo",
                        "PB5_sensor4_trigger", "PA1_sensor4_echo", "PA9_USART1_TX",
                        "PA10_USART1_RX"], "wires drawn: %s" % names)
        page.type_into("sensor4", "2ms")
        wait_for("sensor4's change", lambda: any("set to 2ms" in n for n in page.notes()))
        wait_for("a reading of sensor 4", lambda: any(l.startswith("Distancia4=")
                                                      for l in page.serial_lines()))
        errors = page.errors()
        check(not errors, "console errors: %s" % errors)
    finally:
        page.close()
        board.close()
        shutil.rmtree(os.path.dirname(bench), ignore_errors=True)


def case_sensor():
    """sensor1 set to 40cm on the page: from the next measurement on, the firmware reads what
    --sensor1 40cm reads; the change is a step at the instant the board applied it."""
    expected = first_reading("--sensor1", "40cm")
    board = Board("--speed", "2")
    page = Page(board)
    try:
        wait_for("a first reading", lambda: any(l.startswith("Distancia1=25.00")
                                                for l in page.serial_lines()))
        page.type_into("sensor1", "40cm")
        wait_for("the page's answer", lambda: "sensor1 reads 40cm" in page.text("message"))
        note = wait_for("the note of the change", lambda: next(
            (n for n in page.notes() if "set to 40cm" in n), None))
        applied = float(re.search(r"at ([\d.]+) s", note).group(1))
        page.element("timestamps").click()

        def after():
            # The last line may still be coming.
            stamped = [re.match(r"\[\s*([\d.]+)\] (Distancia1=[\d.]+)$", l)
                       for l in page.serial_lines()[:-1]]
            # A measurement takes at most the 60 ms wait and the echo's 60 ms limit.
            return [m.group(2) for m in stamped if m and float(m.group(1)) > applied + 0.13]
        lines = wait_for("two readings after the change", lambda: (
            lambda a: a if len(a) >= 2 else None)(after()))
        check(lines[0] == expected, "the next line is %s, not %s" % (lines[0], expected))
        check(all(l == expected for l in lines), "later lines: %s" % lines)
        check("web bench: sensor 1 set to 40cm at" in board.err(), "stderr: " + board.err())
    finally:
        page.close()
        board.close()


def case_pause():
    """Pause stops the simulated time and the serial output; resume goes on from there."""
    board = Board("--speed", "2")
    page = Page(board)
    try:
        wait_for("the time to run", lambda: page.seconds() > 0.3)
        page.element("pause").click()
        wait_for("the paused state", lambda: page.text("state") == "paused")
        stopped = page.seconds()
        lines = page.serial_lines()
        time.sleep(1.0)
        check(page.seconds() == stopped, "time went on: %s after %s" % (page.seconds(), stopped))
        check(page.serial_lines() == lines, "serial output went on while paused")
        check(page.text("pause") == "Resume", "the button does not offer to resume")
        page.element("pause").click()
        wait_for("the time to run again", lambda: page.seconds() > stopped + 0.2)
    finally:
        page.close()
        board.close()


def case_bad_value():
    """A value --sensor1 would refuse is refused with a message, and nothing changes."""
    board = Board("--speed", "4")
    page = Page(board)
    try:
        wait_for("a first reading", lambda: any(l.startswith("Distancia1=")
                                                for l in page.serial_lines()))
        page.type_into("sensor1", "40parsecs")
        message = wait_for("the refusal", lambda: page.text("message") or None)
        check("unknown sensor value '40parsecs'" in message, "message: " + message)
        check(page.element("message").get_attribute("class") == "error",
              "the refusal is not shown as an error")
        count = len(page.serial_lines())
        wait_for("more lines", lambda: len(page.serial_lines()) > count + 3)
        readings = [l for l in page.serial_lines() if l.startswith("Distancia1=")]
        check(set(readings) == {"Distancia1=25.00"}, "readings changed: %s" % readings)
        check(not any("set to" in n for n in page.notes()), "notes: %s" % page.notes())
    finally:
        page.close()
        board.close()


def case_two_pages():
    """Two pages watch one board: paused, both show the same time and the same lines; one
    that goes away leaves the board and the other page running."""
    board = Board("--speed", "4")
    first = Page(board)
    second = Page(board)
    try:
        wait_for("readings on both", lambda: all(
            any(l.startswith("Distancia2=") for l in p.serial_lines()) for p in (first, second)))
        first.element("pause").click()
        wait_for("both paused", lambda: first.text("state") == second.text("state") == "paused")
        wait_for("the same time on both", lambda: first.text("time") == second.text("time"))
        check(first.serial_lines() == second.serial_lines(),
              "the pages differ:\n%s\n---\n%s" % (first.serial_lines(), second.serial_lines()))
        second.element("pause").click()
        first.close()
        first = None
        before = second.seconds()
        wait_for("the board to run on", lambda: second.seconds() > before + 0.5)
    finally:
        for p in (first, second):
            if p is not None:
                p.close()
        board.close()


def case_screenshots():
    """The plot and the waveforms of a scenario run that ends by itself, against reference
    pictures (the board is deterministic: the same run draws the same); the whole page is the
    README's picture."""
    # The browser first, warmed up on a board of its own (a loaded machine takes seconds for
    # a first page): the run must not end before the page comes.
    page = Page()
    board = None
    try:
        warm_up = Board("--speed", "1")
        page.open(warm_up)
        warm_up.close()
        board = Board("--speed", "0.5", "--scenario", os.path.join(SOURCE, "..", "..", "..",
                                                                   "examples", "approach.yaml"))
        page.open(board)
        wait_for("the end of the run", lambda: page.text("state").startswith("the run ended"),
                 seconds=30)
        check(board.wait() == 0, "exit status %s: %s" % (board.process.returncode, board.err()))
        time.sleep(0.3)  # the last frame drawn
        plot = page.element("readings").screenshot_as_png
        waves = page.element("waves").screenshot_as_png
        if os.environ.get("QUENZA_KEEP_SCREENSHOTS"):
            for name, png in (("readings", plot), ("waves", waves)):
                with open(os.path.join(tempfile.gettempdir(), name + "-now.png"), "wb") as f:
                    f.write(png)
        picture = read_png(plot)
        check(near(picture, (0x1f, 0x77, 0xb4)) > 300, "no set distance in the plot")
        check(near(picture, (0xff, 0x7f, 0x0e)) > 50, "no readings judged right in the plot")
        check(near(read_png(waves), (0x1f, 0x77, 0xb4)) > 100, "no trigger in the waveforms")
        compare_with_reference(plot, os.path.join(REFERENCES, "readings.png"), 0.01)
        compare_with_reference(waves, os.path.join(REFERENCES, "waves.png"), 0.01)
        compare_with_reference(page.driver.get_screenshot_as_png(), README_SCREENSHOT, 0.02)
    finally:
        page.close()
        if board is not None:
            board.close()


def request(board, method, path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", board.port, timeout=10)
    connection.request(method, path, headers=headers)
    reply = connection.getresponse()
    body = reply.read(65536).decode("latin-1")
    connection.close()
    return reply.status, body


def case_guards():
    """Only the served page drives the board: a foreign Host (DNS rebinding) or Origin
    (another site) is refused, and so is a change without the page's token or with another."""
    board = Board("--speed", "1")
    try:
        own = "127.0.0.1:%d" % board.port
        status, page = request(board, "GET", "/", {"Host": own})
        check(status == 200, "the page: %d" % status)
        token = re.search(r'name="quenza-token" content="([0-9a-f]{32})"', page).group(1)
        pause = "/control?action=pause"
        refused = [
            ("GET", "/", {"Host": "attacker.example:%d" % board.port}, "not an address"),
            ("GET", "/bench.json", {"Host": "127.0.0.1:1"}, "port"),
            ("POST", pause, {"Host": "rebind.attacker.example:%d" % board.port,
                             "X-Quenza-Token": token}, "not an address"),
            ("POST", pause, {"Host": own, "Origin": "http://attacker.example",
                             "X-Quenza-Token": token}, "Origin"),
            ("POST", pause, {"Host": own, "Origin": "null", "X-Quenza-Token": token}, "Origin"),
            ("POST", pause, {"Host": own, "Origin": "http://" + own}, "token"),
            ("POST", pause, {"Host": own, "X-Quenza-Token": "0" * 32}, "token"),
            ("GET", "/events", {"Host": own, "Origin": "http://attacker.example"}, "Origin"),
        ]
        for method, path, headers, cause in refused:
            status, body = request(board, method, path, dict(headers, **{"Content-Length": "0"})
                                   if method == "POST" else headers)
            check(status == 403 and cause in body,
                  "%s %s %s: %d %s" % (method, path, headers, status, body))
        # With the token, what the command line would refuse is refused with its reason.
        mine = {"Host": own, "Origin": "http://" + own, "X-Quenza-Token": token,
                "Content-Length": "0"}
        for query, says in [
                ("action=sensor&name=sensor9&value=40cm", "no sensor 'sensor9' on the bench"),
                ("action=sensor&name=sensor1&value=-4cm", "must be above zero"),
                ("action=fault&value=melt", "unknown fault 'melt'"),
                ("action=fault&value=irq:85", "device IRQs are 0 to 84"),
                ("action=speed&value=fast", "speed wants 0 or a number"),
                ("action=explode", "unknown action 'explode'")]:
            status, body = request(board, "POST", "/control?" + query, mine)
            check(status == 400 and says in body, "%s: %d %s" % (query, status, body))
        time.sleep(0.2)
        check(not re.search(r"paused|injected|set to", board.err()),
              "a refused request changed the run: " + board.err())
        status, body = request(board, "POST", pause, {"Host": "localhost:%d" % board.port,
                                                      "Origin": "http://localhost:%d" % board.port,
                                                      "X-Quenza-Token": token,
                                                      "Content-Length": "0"})
        check(status == 200, "the page's own request: %d %s" % (status, body))
    finally:
        board.close()


def case_frames():
    """At full speed the stream is one message per screen frame, not one a byte or an edge:
    about 30 a second, each of them small, whatever the board's pace."""
    board = Board("--speed", "0")
    stream = socket.create_connection(("127.0.0.1", board.port), timeout=10)
    try:
        stream.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % board.port)
        received = b""
        start = time.monotonic()
        while time.monotonic() - start < 2.0:
            received += stream.recv(1 << 20)
        messages = re.findall(rb"data: (\{.*?\})\n\n", received, re.S)
        frames = [m for m in messages if b'"type":"frame"' in m]
        check(30 <= len(frames) <= 75, "%d frames in 2 s" % len(frames))
        largest = max(len(m) for m in frames)
        check(largest < 100_000, "a frame of %d bytes" % largest)
        seconds = [float(re.search(rb'"t":([\d.]+)', m).group(1)) for m in frames]
        # Even a sanitizer's slower board sends thousands of edges in that time.
        check(seconds[-1] - seconds[0] > 4, "the board ran %.1f simulated seconds in 2 s"
              % (seconds[-1] - seconds[0]))
    finally:
        stream.close()
        board.close()


def case_stalled_page():
    """A client that opens the stream and never reads does not hold the board up: the run at
    full speed reaches its end and the process exits."""
    board = Board("--speed", "0", "--duration", "400")  # some 90 frames: past its queue
    stalled = socket.create_connection(("127.0.0.1", board.port))
    try:
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % board.port)
        check(board.wait(50) == 0, "exit %s: %s" % (board.process.returncode, board.err()))
        check(board.out().count("Distancia1=") > 600, "the run did not reach its end")
    finally:
        stalled.close()
        board.close()


def timed_run(*args):
    start = time.monotonic()
    subprocess.run([SIM, "--speed", "0", *args, FIRMWARE], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def bench_speed(seconds=600, pairs=5):
    """A benchmark, not a test: the board at full speed with the page open in Chromium
    against the same run without --web, medians of PAIRS pairs; prints the figures."""
    without, with_page = [], []
    for _ in range(pairs):
        without.append(timed_run("--duration", str(seconds)))
        board = Board("--speed", "0", "--duration", str(seconds))
        page = Page(board)
        try:
            start = time.monotonic()
            # The run started before the page came: time the part it watched.
            begun = page.seconds()
            board.wait(120)
            watched = seconds - begun
            with_page.append((time.monotonic() - start) * seconds / watched)
        finally:
            page.close()
            board.close()
    median = lambda values: sorted(values)[len(values) // 2]
    print("simulated seconds per run: %d" % seconds)
    print("without --web: %.2f s (%.0fx real time)" % (median(without), seconds / median(without)))
    print("with the page open: %.2f s (%.0fx real time)" % (median(with_page),
                                                           seconds / median(with_page)))
    print("web_page_cost_ratio: %.3f" % (median(with_page) / median(without)))


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}
CASES["speed"] = bench_speed

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: web_bench_test.py " + "|".join(CASES))
    try:
        CASES[sys.argv[1]]()
    except Exception as failure:
        for board in BOARDS:
            print(getattr(board, "said", None) or board.report(), file=sys.stderr)
        if not isinstance(failure, Failure):
            raise
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
    print("passed:", sys.argv[1])
