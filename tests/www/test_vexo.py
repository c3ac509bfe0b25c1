"""Vexo's page against the real Vexo and the project's Modbus peer: connect, identify, read a
register of each type and word order, write and read back, and a refused write with Vexo's message."""

import os
import shutil
import subprocess
import tempfile
import unittest

from selenium.webdriver.common.by import By

from config_steps import choose, fill, message, press
from www_fixture import BINARY, SOURCE, Browser, Peer, free_port, wait_for


class Vexo:
    """The built Vexo in a folder of its own, its saved settings in a home of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vexo-www-")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}/"
        shutil.copy(os.path.join(BINARY, "Vexo"), self.dir)
        with open(os.path.join(SOURCE, "scripts/config.ini"), encoding="utf-8") as f:
            ini = f.read().replace("port=8080", f"port={self.port}")
        with open(os.path.join(self.dir, "config.ini"), "w", encoding="utf-8") as f:
            f.write(ini)
        subprocess.run([os.path.join(SOURCE, "scripts/vexo-docroot"), os.path.join(self.dir, "www")], check=True)
        env = dict(os.environ, HOME=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, ".config"), QT_QPA_PLATFORM="offscreen")
        self.log = open(os.path.join(self.dir, "vexo.log"), "w")
        # "-r": a restarted Vexo opens no browser.
        self.proc = subprocess.Popen([os.path.join(self.dir, "Vexo"), "-r"], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        import urllib.request
        wait_for(lambda: urllib.request.urlopen(self.base + "ajax.html?func=getGeneralInfo", timeout=5).read(), 30, "Vexo")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Registers of the peer's unit 1 (holding): 0 1234, 1 -10, 2-3 21.5 high word first,
# 4-5 21.5 low word first, 6-7 70000 high word first.
REGISTERS = [1234, 65526, 16812, 0, 0, 16812, 1, 4464]

# (type and word order, first register, count, value size, values shown)
READS = [
    ("signed integer", 0, 2, "16 bits", ["0: 1234", "1: -10"]),
    ("unsigned integer", 1, 1, "16 bits", ["1: 65526"]),
    ("unsigned integer", 6, 1, "32 bits", ["6: 292552705"]),
    ("unsigned 32-bit, high word first (read only)", 6, 1, "32 bits", ["6: 70000"]),
    ("float, high word first (4321)", 2, 1, "32 bits", ["2: 21.5"]),
    ("float, low word first (1234)", 4, 1, "32 bits", ["4: 21.50"]),
]


class VexoPage(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.vexo = Vexo()
        self.browser = Browser()
        self.addCleanup(self.peer.stop)
        self.addCleanup(self.vexo.stop)
        self.addCleanup(self.browser.quit)
        for address, word in enumerate(REGISTERS):
            self.peer.set(address, word)

    def values(self):
        return [" ".join(td.text for td in row.find_elements(By.TAG_NAME, "td")).replace(" ", ": ", 1)
                for row in self.browser.find_all("#values tbody tr")]

    def read(self, kind, first, count, size):
        b = self.browser
        choose(b, "Type and word order", kind)
        choose(b, "Value size", size)
        fill(b, "First register", first)
        fill(b, "Number of values (read)", count)
        press(b, "Read")
        message(b, f"read from register {first}.")

    def test_connect_read_write(self):
        b = self.browser
        b.open(self.vexo.base)
        b.wait_text("#version", "0.3.4")
        b.wait_text("#link-state", "not connected")
        b.find("input[name='connType'][value='tcp']").click()
        fill(b, "Address", "127.0.0.1")
        fill(b, "TCP port", self.peer.port)
        fill(b, "Slave id", 1)
        press(b, "Connect")
        message(b, "Connected with Modbus TCP.")
        b.wait_text("#link-state", "connected (Modbus TCP)")
        press(b, "Identify the device")
        message(b, "The device answered with slave id")

        for kind, first, count, size, shown in READS:
            with self.subTest(kind=kind, size=size):
                self.read(kind, first, count, size)
                self.assertEqual(shown, self.values())

        choose(b, "Type and word order", "signed integer")
        choose(b, "Value size", "16 bits")
        fill(b, "First register", 10)
        fill(b, "Values to write (separated by commas)", "-5, 300")
        press(b, "Write")
        message(b, "Values successfully sent.")
        self.assertEqual("VALUE 65531 300", self.peer.command("GET 1 hr 10 2"))
        self.read("signed integer", 10, 2, "16 bits")
        self.assertEqual(["10: -5", "11: 300"], self.values())
        b.screenshot("vexo")

        # Register 40 is not on the device: the device refuses, Vexo says why.
        fill(b, "First register", 40)
        fill(b, "Values to write (separated by commas)", "1")
        press(b, "Write")
        message(b, "Protocol error! Illegal data address")
        b.check_console(self)

    def test_refusal_without_connection(self):
        b = self.browser
        b.open(self.vexo.base)
        b.wait_text("#link-state", "not connected")
        press(b, "Read")
        message(b, "Not connected")
        press(b, "Identify the device")
        message(b, "Not connected")
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
