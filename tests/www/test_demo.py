#!/usr/bin/python3
"""`scripts/run demo`'s own part (scripts/demo) in a temporary folder: the configuration made through
the program's calls, values that move, and the overview showing them in the browser."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from www_fixture import BINARY, SOURCE, Browser, free_port, wait_for  # noqa: E402


class Demo(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dalvoran-demo-")
        self.port = free_port()
        shutil.copy(os.path.join(BINARY, "Dalvoran"), self.dir)
        with open(os.path.join(SOURCE, "scripts/config.ini"), encoding="utf-8") as f:
            ini = f.read().replace("port=8080", f"port={self.port}")
        with open(os.path.join(self.dir, "config.ini"), "w", encoding="utf-8") as f:
            f.write(ini)
        subprocess.run([os.path.join(SOURCE, "scripts/docroot"), os.path.join(self.dir, "www")], check=True)
        env = dict(os.environ, DEMO_MODBUS_PORT=str(free_port()), QT_QPA_PLATFORM="offscreen")
        self.log = open(os.path.join(self.dir, "demo.log"), "w")
        self.demo = subprocess.Popen([os.path.join(SOURCE, "scripts/demo"), self.dir], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def tearDown(self):
        if self.demo.poll() is None:
            self.demo.send_signal(signal.SIGTERM)
            self.demo.wait(30)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, func):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/ajax.html?func={func}", timeout=10) as reply:
            return json.loads(reply.read().decode("latin-1"))

    def test_values_move_and_the_overview_shows_them(self):
        values = wait_for(lambda: (lambda v: v if isinstance(v, dict) and len(v) >= 8 and
                                   all(x["flag"] == 0 for x in v.values()) else None)(self.call("getAllValues")),
                          60, "eight valid values")
        wait_for(lambda: self.call("getAllValues")["8"]["val"] != values["8"]["val"], 10, "the pump's power to move")
        cfg = self.call("cfg_getDevCfg")
        self.assertGreaterEqual(len({p["unit"] for p in cfg["parameters"]}), 6)
        self.assertGreaterEqual(len({p["regType"] for p in cfg["parameters"]}), 4)
        self.assertEqual(2, len(self.call("cfg_getViewsCfg")))
        self.assertEqual(1, len(self.call("cfg_getAlarmsCfg")))

        browser = Browser()
        try:
            browser.open(f"http://127.0.0.1:{self.port}/")
            wait_for(lambda: len(browser.find_all("tr[data-param] .state-ok")) == len(cfg["parameters"]), 20,
                     "every value valid in the overview")
            self.assertEqual(["Process", "Energy"], [h.text for h in browser.find_all("#values h2")])
            browser.check_console(self)
        finally:
            browser.quit()
        # Ctrl-C ends the program and the peer with the demo.
        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(0, self.demo.wait(30))


if __name__ == "__main__":
    unittest.main(verbosity=2)
