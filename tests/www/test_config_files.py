"""Configuration files through the page: the script saved, the database cleared, the script loaded
back, and the configuration afterwards the same by the program's own export; a file that the
program refuses shows its reason."""

import os
import unittest

from config_steps import confirm, message, press
from www_fixture import Browser, Program, wait_for


def body(script):
    """An exported script without its first line, which carries the time of the export."""
    return script.split(b"\n", 1)[1]


class FilesThroughPages(unittest.TestCase):
    def setUp(self):
        self.program = Program()
        self.browser = Browser()
        self.addCleanup(self.program.stop)
        self.addCleanup(self.browser.quit)

    def configure(self):
        p = self.program
        p.call("cfg_addNewTcpConnection", name="line 'one'", ip="127.0.0.1", portTCP=1502, timeout=700)
        p.call("cfg_addNewDevice", name="meter", ModbusId=3, connectionType="tcp", idOfConnection=1,
               readIterations='[{"regAddr":10,"valuesCnt":2,"regType":2,"regSize":16,"valSize":32,"ModbusReadFunction":4}]',
               parameters='[{"userDescription":"Flow","nameId":"flow","regAddr":10,"unit":"m3/h","archInterval":60,'
                          '"regType":2,"regSize":16,"valSize":32},{"userDescription":"Total","nameId":"total","regAddr":12,'
                          '"unit":"m3","archInterval":0,"regType":2,"regSize":16,"valSize":32}]')
        p.call("cfg_addNewView", name="Main", widgets='[{"param":1},{"param":2}]')
        p.call("cfg_saveAlarmsCfg", cfg='[{"name":"High flow","exp_on":"{1$flow} > 10","priority":2,"sedMailCond":1,'
                                        '"mailRecipients":"tech@example.com","mailSubject":"Flow"}]')
        p.call("cfg_addNewUser", username="viewer", permissions=1)
        p.call("cfg_saveSMTPSetting", serverName="127.0.0.1", port=2525, security=0, username="u", password="p",
               sourceEmailAddress="d@example.com")
        p.call("cfg_saveSetting", modbusPollInterval=2000, modbusIterDelay=5, sessionEnabled=0, defaultAppState=0)

    def export(self):
        return self.program.raw("exportConfig.html")

    def load(self, path):
        b = self.browser
        b.find("#import-file").send_keys(path)
        press(b, "Load the file")
        confirm(b)

    def test_save_clear_and_load_back(self):
        b = self.browser
        self.configure()
        before = self.export()
        self.assertIn(b"High flow", before)

        b.open(self.program.base + "root/config-files.html")
        wait_for(lambda: b.find("#export-script"), 10, "the page").click()
        saved = os.path.join(b.downloads, "Dalvoren_cfg.sql")
        wait_for(lambda: os.path.exists(saved) and not os.path.exists(saved + ".crdownload"), 20, "the download")
        with open(saved, "rb") as f:
            self.assertEqual(body(before), body(f.read()))

        press(b, "Clear the database")
        confirm(b)
        message(b, "The database is cleared.")
        self.assertNotIn(b"High flow", self.export())
        self.assertEqual([], self.program.call("cfg_getDevCfg")["devices"])

        b.open(self.program.base + "root/config-files.html")
        self.load(saved)
        message(b, "Dalvoren_cfg.sql is loaded.")
        self.assertEqual(body(before), body(self.export()))
        b.screenshot("config-files")
        b.check_console(self)

    def test_refused_file_shows_its_reason(self):
        b = self.browser
        self.configure()
        before = self.export()
        bad = os.path.join(b.downloads, "broken.sql")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("/* Dalvoran ver: 0.2.0, arch: 0.1.2 */\nINSERT INTO Nowhere VALUES(1);\n")
        b.open(self.program.base + "root/config-files.html")
        wait_for(lambda: b.find("#import-file"), 10, "the page")
        self.load(bad)
        refusal = message(b, "Imported file is invalid")
        self.assertIn("Line 2", refusal)
        self.assertEqual(body(before), body(self.export()))

        other = os.path.join(b.downloads, "notes.txt")
        with open(other, "w", encoding="utf-8") as f:
            f.write("not a configuration\n")
        self.load(other)
        message(b, "Invalid file")
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
