"""The network search on Dalvoran's setup page and on Vexo's page: a device that answers the probe is
listed with its address and Modbus id, and taken from the list into a connection (Dalvoran: and a
device; Vexo: the connection form).

Each program sends its probe to the broadcast address. So that it never reaches a real network,
the whole test (program, answering device, peer and browser) runs in a network namespace of its
own that holds nothing but loopback."""

import os
import socket
import subprocess
import sys
import threading
import unittest

if os.environ.get("WWW_OWN_NETWORK") != "1":
    unshare = ["unshare", "--map-root-user", "--net"]
    try:
        possible = subprocess.run([*unshare, "true"], capture_output=True).returncode == 0
    except OSError:
        possible = False
    if not possible:
        print("this machine gives no network namespace: the search is not tested", file=sys.stderr)
        sys.exit(0)
    script = ("ip link set lo up && ip route add broadcast 255.255.255.255 dev lo && "
              'exec env WWW_OWN_NETWORK=1 /usr/bin/python3 "$0" "$@"')
    os.execvp("unshare", [*unshare, "sh", "-c", script, os.path.abspath(__file__), *sys.argv[1:]])

from config_steps import fill, message, press  # noqa: E402
from test_vexo import Vexo  # noqa: E402
from www_fixture import Browser, Peer, Program, wait_for  # noqa: E402


class AnsweringDevice:
    """Answers the search probe on port 30303 as a device does: name, MAC, Modbus port and id."""

    def __init__(self, modbus_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 30303))
        self.reply = f"Meter\r\n00:11:22:33:44:55\r\n{modbus_port}\r\n1\r\n".encode("latin-1")
        self.probes = 0
        threading.Thread(target=self._answer, daemon=True).start()

    def _answer(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(64)
                self.probes += 1
                self.sock.sendto(self.reply, ("127.0.0.1", sender[1]))
            except OSError:  # closed by stop()
                return

    def stop(self):
        self.sock.close()


class SearchThroughPage(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.device = AnsweringDevice(self.peer.port)
        self.program = Program()
        self.browser = Browser()
        for stop in (self.peer.stop, self.device.stop, self.program.stop, self.browser.quit):
            self.addCleanup(stop)

    def test_found_device_becomes_configured(self):
        b = self.browser
        b.open(self.program.base + "root/setup.html")
        press(b, "Search the network")
        wait_for(lambda: b.find("progress[aria-label='Search progress']").is_displayed(), 5, "the progress")
        message(b, "1 device answered.")
        self.assertGreaterEqual(self.device.probes, 1)
        found = b.find("#search-results table")
        self.assertEqual(["Meter", "127.0.0.1", str(self.peer.port), "00:11:22:33:44:55", "1"],
                         [td.text for td in found.find_elements("css selector", "tbody td")][:5])
        b.screenshot("config-search")

        press(b, "Use Meter")
        editor = wait_for(lambda: b.find("#editor form"), 10, "the device editor")
        self.assertEqual("Meter", editor.find_element("css selector", "input[name='name']").get_attribute("value"))
        self.assertEqual("1", editor.find_element("css selector", "input[name='ModbusId']").get_attribute("value"))
        press(b, "Add parameter")
        row = b.find_all("#editor tr.parameter")[-1]
        fill(b, "Description", "Level", row)
        fill(b, "Register address", 0, row)
        press(b, "Add device")
        message(b, "Device Meter added.")
        connections = self.program.call("cfg_getConfiguredConnection")["tcp"]
        self.assertEqual([("Meter", "127.0.0.1", str(self.peer.port))], [(c["name"], c["ip"], c["portTCP"]) for c in connections])
        self.assertEqual(["Meter"], [d["name"] for d in self.program.call("cfg_getDevCfg")["devices"]])
        b.check_console(self)


class SearchOnVexosPage(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.device = AnsweringDevice(self.peer.port)
        self.vexo = Vexo()
        self.browser = Browser()
        for stop in (self.peer.stop, self.device.stop, self.vexo.stop, self.browser.quit):
            self.addCleanup(stop)

    def test_found_device_fills_the_connection(self):
        b = self.browser
        b.open(self.vexo.base)
        b.wait_text("#version", "0.3.4")
        press(b, "Search the network")
        message(b, "1 device answered.")
        press(b, "Use Meter")
        self.assertEqual(("127.0.0.1", str(self.peer.port), "1"),
                         tuple(b.find(css).get_attribute("value") for css in ("#ip", "#tcp-port", "#slave")))
        press(b, "Connect")
        message(b, "Connected with Modbus TCP.")
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
