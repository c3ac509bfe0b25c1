"""The mail account through the settings page: saved, then a test mail that the project's SMTP peer
takes, and one whose recipient a server refuses; each outcome shown on the page."""

import json
import os
import subprocess
import threading
import unittest

from config_steps import choose, fill, message, press
from www_fixture import PYTHON, SOURCE, Browser, Program, wait_for


class LinePeer:
    """A peer that prints "READY <port>" and then one line per event, read as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PYTHON, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "READY", ready
        self.port = int(ready[1])
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


def smtp_peer(*args):
    return LinePeer(os.path.join(SOURCE, "tests/mail/peers", args[0]), *args[1:])


class MailThroughPages(unittest.TestCase):
    def setUp(self):
        self.program = Program()
        self.browser = Browser()
        self.addCleanup(self.program.stop)
        self.addCleanup(self.browser.quit)

    def test_account_and_test_mails(self):
        b = self.browser
        server = smtp_peer("smtp_server.py", "--mode", "plain", "--user", "alarms", "--password", "s3cret")
        self.addCleanup(server.stop)
        refusing = smtp_peer("smtp_scripted.py", json.dumps({
            "replies": {"EHLO": ["250-scripted\r\n250 AUTH PLAIN LOGIN\r\n"], "AUTH": ["235 ok\r\n"],
                        "MAIL": ["250 ok\r\n"], "RCPT": ["550 5.1.1 no such user here\r\n"], "QUIT": ["221 bye\r\n"],
                        "*": ["250 ok\r\n"]}}))
        self.addCleanup(refusing.stop)

        b.open(self.program.base + "root/config-settings.html")
        account = wait_for(lambda: b.find("form[aria-label='Mail account']"), 10, "the mail account")
        fill(b, "SMTP server", "127.0.0.1", account)
        fill(b, "Port", server.port, account)
        choose(b, "Security", "none (plain SMTP)", account)
        fill(b, "User name", "alarms", account)
        fill(b, "Password", "s3cret", account)
        fill(b, "Sender address", "dalvoran@example.com", account)
        press(b, "Save mail account")
        message(b, "Mail account saved")
        stored = self.program.call("cfg_getSMTPSetting")
        self.assertEqual(("127.0.0.1", str(server.port), "0", "alarms", "s3cret", "dalvoran@example.com"),
                         tuple(stored[k] for k in ("serverName", "port", "security", "username", "password", "sourceEmailAddress")))

        fill(b, "Send a test mail to", "tech@example.com", account)
        press(b, "Send a test mail")
        message(b, "The server took the test mail for tech@example.com.")
        mail = wait_for(lambda: next((l for l in server.lines if l.startswith("MAIL ")), None), 10, "the mail at the server")
        self.assertEqual(["tech@example.com"], json.loads(mail[5:])["rcpt"])
        self.assertIn("AUTH ok alarms", server.lines)
        b.screenshot("config-settings")

        # The test uses the settings as typed, before they are saved.
        fill(b, "Port", refusing.port, account)
        fill(b, "Send a test mail to", "nobody@example.com", account)
        press(b, "Send a test mail")
        self.assertIn("Failed to send mail!", message(b, "Failed to send mail!"))
        self.assertIn("CMD RCPT TO: <nobody@example.com>", refusing.lines)
        self.assertEqual(str(server.port), self.program.call("cfg_getSMTPSetting")["port"])
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
