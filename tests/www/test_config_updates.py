"""Updates through the page: the update server's offer listed, the chosen module installed over the
document root while the page shows the progress, and the outcome; a server that is away is said so."""

import json
import os
import shutil
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import www_fixture
from config_steps import message, press
from www_fixture import Browser, Program, wait_for


class UpdateServer:
    """Offers one module, "pages", whose one file lands at root/extra.html; the file waits for
    `release` so that the page's progress can be seen."""

    def __init__(self):
        self.release = threading.Event()
        self.queries = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body, kind="application/json"):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                server.queries.append(self.rfile.read(int(self.headers.get("Content-Length", 0))).decode())
                self.answer(json.dumps({"modules": [{"name": "pages", "version": "1.1", "description": "new pages"}]}))

            def do_GET(self):
                if "fileList" in self.path:
                    self.answer(json.dumps([f"{server.url}files/root/extra.html"]))
                else:
                    server.release.wait(20)
                    self.answer("<!DOCTYPE html><title>extra</title><p>installed</p>", "text/html")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def program_asking(server_url):
    """The program with [updates] updateServer set: the fixture's program, started from a source
    folder whose config.ini names the server (the pages and their installer are the shipped ones)."""
    source = tempfile.mkdtemp(prefix="dalvoran-updates-src-")
    os.mkdir(os.path.join(source, "scripts"))
    for name in ("docroot", "www"):
        os.symlink(os.path.join(www_fixture.SOURCE, "scripts", name), os.path.join(source, "scripts", name))
    with open(os.path.join(www_fixture.SOURCE, "scripts/config.ini"), encoding="utf-8") as f:
        ini = f.read().replace("updateServer=\n", f"updateServer={server_url}\n")
    with open(os.path.join(source, "scripts/config.ini"), "w", encoding="utf-8") as f:
        f.write(ini)
    shipped, www_fixture.SOURCE = www_fixture.SOURCE, source
    try:
        return Program(), source
    finally:
        www_fixture.SOURCE = shipped


class UpdatesThroughPage(unittest.TestCase):
    def setUp(self):
        self.server = UpdateServer()
        self.addCleanup(self.server.stop)
        self.program, source = program_asking(self.server.url)
        self.addCleanup(shutil.rmtree, source, True)
        self.addCleanup(self.program.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.quit)

    def test_offer_install_and_outcome(self):
        b = self.browser
        b.open(self.program.base + "root/config-files.html")
        press(b, "Check for updates")
        message(b, "1 module offered.")
        self.assertIn('"program":"Dalvoran"', self.server.queries[0].replace("%22", '"').replace("%3A", ":").replace("%2C", ","))
        self.assertTrue(b.find("input[name='module'][value='pages']").is_selected())

        press(b, "Install the chosen modules")
        progress = wait_for(lambda: b.find("progress[aria-label='Update progress']"), 5, "the progress bar")
        wait_for(progress.is_displayed, 5, "the progress shown")
        message(b, "Installing pages")
        self.server.release.set()
        message(b, "Completed correctly.")
        wait_for(lambda: not progress.is_displayed(), 5, "the progress hidden")
        b.screenshot("config-updates")
        with open(os.path.join(self.program.dir, "www/root/extra.html"), encoding="utf-8") as f:
            self.assertIn("installed", f.read())
        b.check_console(self)

    def test_server_away(self):
        b = self.browser
        self.server.stop()
        b.open(self.program.base + "root/config-files.html")
        press(b, "Check for updates")
        message(b, "Unable to connect with server!", timeout=30)
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
