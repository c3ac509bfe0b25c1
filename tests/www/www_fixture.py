"""The browser suite's fixture: the real Dalvoran in a temporary folder, the project's Modbus peer,
and headless Chromium driven by Selenium through chromium-driver (all from Debian).

Program  copies the built program beside a config.ini and the document root (the shipped pages and
         the chart library, installed by scripts/docroot), starts it on a free loopback port, over
         plain http or TLS, and offers its calls.
Peer     tests/peers/modbus_server.py on a free port; set() and silent() drive its registers.
Browser  a headless Chromium whose console is read after every page: any error there (a script
         error, a resource that failed to load, a favicon included) fails the test.
"""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

SOURCE = os.environ.get("DALVORAN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BINARY = os.environ.get("DALVORAN_BINARY_DIR", os.path.join(SOURCE, "build"))
PYTHON = os.environ.get("DALVORAN_PYTHON", "/usr/bin/python3")
OUTPUT = os.environ.get("DALVORAN_WWW_OUTPUT", os.path.join(BINARY, "tests", "www-output"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=10.0, what="condition"):
    """Polls `condition` until it returns something true; returns it, or fails after `timeout` s."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
            if last:
                return last
        except Exception as exc:  # a page between two states, a call not answered yet
            last = exc
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class CallError(RuntimeError):
    pass


class Program:
    def __init__(self, tls=False):
        self.dir = tempfile.mkdtemp(prefix="dalvoran-www-")
        self.port = free_port()
        self.tls = tls
        self.scheme = "https" if tls else "http"
        self.base = f"{self.scheme}://127.0.0.1:{self.port}/"
        shutil.copy(os.path.join(BINARY, "Dalvoran"), self.dir)
        for name in os.listdir(BINARY):
            if name.endswith(".qm"):
                shutil.copy(os.path.join(BINARY, name), self.dir)
        with open(os.path.join(SOURCE, "scripts/config.ini"), encoding="utf-8") as f:
            ini = f.read().replace("port=8080", f"port={self.port}")
        if tls:
            key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
            ini = ini.replace("[listener]\n", f"[listener]\nsslKeyFile={key}\nsslCertFile={cert}\n")
        with open(os.path.join(self.dir, "config.ini"), "w", encoding="utf-8") as f:
            f.write(ini)
        subprocess.run([os.path.join(SOURCE, "scripts/docroot"), os.path.join(self.dir, "www")], check=True)
        # A recording stand-in for the browser opener: the program opens none in a test.
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", ""), QT_QPA_PLATFORM="offscreen")
        self.log = open(os.path.join(self.dir, "program.log"), "w")
        self.proc = subprocess.Popen([os.path.join(self.dir, "Dalvoran"), "-r"], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.context = ssl._create_unverified_context() if tls else None
        wait_for(lambda: self.call("getAppState"), 30, "the program to answer")

    def raw(self, page, params=None, timeout=30):
        data = urllib.parse.urlencode(params or {}).encode()
        headers = {}
        if len(data) > 12000:
            # A URL-encoded body is bounded by maxRequestSize; a multipart one by maxMultiPartSize.
            boundary = "dalvoranwwwboundary"
            parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                     for k, v in (params or {}).items()]
            data = ("".join(parts) + f"--{boundary}--\r\n").encode()
            headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
        request = urllib.request.Request(self.base + page, data, headers)
        with urllib.request.urlopen(request, timeout=timeout, context=self.context) as reply:
            return reply.read()

    def call(self, func, **params):
        text = self.raw("ajax.html", {"func": func, **params}).decode("utf-8", "replace")
        try:
            value = json.loads(text) if text else None
        except ValueError:
            return text
        if isinstance(value, dict) and value.get("error"):
            raise CallError(f"{func}: {value.get('message') or value.get('error')}")
        return value

    def wait_state(self, state):
        wait_for(lambda: self.call("getAppState")["state"] == state, 10, f"polling {state}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        code = self.proc.returncode
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


class Peer:
    """The project's pymodbus server; unit 1 holds registers 0..31 (holding)."""

    def __init__(self, units=(1,), registers=32):
        table = {str(u): {"hr": {"0": [0] * registers}} for u in units}
        self.proc = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tests/peers/modbus_server.py"),
                                      "--table", json.dumps(table)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "READY", line
        self.port = int(line[1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def set(self, address, value, unit=1):
        assert self.command(f"SET {unit} hr {address} {value}") == "OK"

    def silent(self, unit):
        assert self.command(f"SILENT {unit}") == "OK"

    def stop(self):
        if self.proc.poll() is None:
            self.command("QUIT")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Browser:
    """Headless Chromium. `check_console()` fails on any error the pages logged since the last check."""

    PHONE = (390, 844)
    DESKTOP = (1280, 800)

    def __init__(self, downloads=None, tls=False, extra_args=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,800", "--disable-extensions", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
            options.add_argument(arg)
        if tls:
            options.add_argument("--ignore-certificate-errors")
        for arg in extra_args:
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.downloads = downloads or tempfile.mkdtemp(prefix="dalvoran-dl-")
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.driver.set_window_size(*self.DESKTOP)
        self.seen_errors = []

    def console_errors(self):
        errors = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.seen_errors.extend(errors)
        return errors

    def check_console(self, test):
        errors = self.console_errors()
        test.assertEqual([], [e["message"] for e in errors], "errors in the browser's console")

    def open(self, url):
        self.driver.get(url)

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.find(css).text

    def wait_text(self, css, expected, timeout=10):
        return wait_for(lambda: expected in self.find(css).text, timeout, f"{expected!r} in {css}")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def screenshot(self, name):
        os.makedirs(OUTPUT, exist_ok=True)
        for label, size in (("desktop", self.DESKTOP), ("phone", self.PHONE)):
            self.driver.set_window_size(*size)
            self.settle()
            height = self.js("return document.documentElement.scrollHeight")
            self.driver.set_window_size(size[0], max(size[1], min(height + 140, 4000)))
            self.settle()
            self.driver.save_screenshot(os.path.join(OUTPUT, f"{name}-{label}.png"))
        self.driver.set_window_size(*self.DESKTOP)

    def settle(self):
        """Returns once the page has laid out and painted twice since the call."""
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")

    def quit(self):
        self.driver.quit()
