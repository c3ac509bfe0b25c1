"""A whole set-up through the technician's pages, from an empty database to live values on the
overview, and a change made while polling runs."""

import unittest

from selenium.webdriver.common.by import By

from config_steps import button, choose, confirm, control, fill, message, press
from www_fixture import Browser, Peer, Program, wait_for

# The peer's registers and what each parameter must show: (register, words), then the parameter as
# typed on the page (description, name id, register, type, word order or None, scaling, unit), the
# codes the program must store (regType, regSize, valSize) and the value on the overview.
PARAMETERS = [
    ((0, [215]), ("Temperature", "temp", 0, "16-bit unsigned", None, "÷ 10", "°C"), (8, 16, 16), "21.5"),
    ((1, [1013]), ("Pressure", "press", 1, "16-bit unsigned", None, "none", "hPa"), (0, 16, 16), "1013"),
    ((2, [16712, 0]), ("Flow", "flow", 2, "32-bit float (2 registers)", "high word first (4321)", "none", "m3/h"), (2, 16, 32), "12.5"),
    ((4, [65535, 65436]), ("Offset", "offset", 4, "32-bit signed (2 registers)", None, "÷ 10", "mm"), (5, 16, 32), "-10"),
]


class SetupThroughPages(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.program = Program()
        self.browser = Browser()
        self.addCleanup(self.peer.stop)
        self.addCleanup(self.program.stop)
        self.addCleanup(self.browser.quit)

    def page(self, name):
        self.browser.open(self.program.base + name)
        wait_for(lambda: self.browser.find("main h1"), 10, "the page")

    def add_parameter(self, description, name_id, register, kind, order, scaling, unit):
        press(self.browser, "Add parameter")
        row = self.browser.find_all("#editor tr.parameter")[-1]
        fill(self.browser, "Description", description, row)
        fill(self.browser, "Name id", name_id, row)
        fill(self.browser, "Register address", register, row)
        choose(self.browser, "Type", kind, row)
        if order:
            choose(self.browser, "Word order", order, row)
        if scaling != "none":
            choose(self.browser, "Scaling", scaling, row)
        fill(self.browser, "Unit", unit, row)

    def test_empty_database_to_live_values(self):
        b = self.browser
        for (address, words), *_ in PARAMETERS:
            for i, word in enumerate(words):
                self.peer.set(address + i, word)

        self.page("root/setup.html")
        b.wait_text("#connections", "No connection is configured yet.")
        b.screenshot("config-setup-empty")
        press(b, "Add Modbus TCP")
        fill(b, "Name", "peer")
        fill(b, "Address", "127.0.0.1")
        fill(b, "TCP port", self.peer.port)
        press(b, "Test device")
        message(b, "The device answered")
        press(b, "Add connection")
        message(b, "Connection peer added.")

        press(b, "Add device to peer")
        fill(b, "Name", "meter", b.find("#editor"))
        fill(b, "Modbus id", 1)
        for _, typed, _, _ in PARAMETERS:
            self.add_parameter(*typed)
        press(b, "Test device")
        message(b, "The device answered")
        b.screenshot("config-device")
        press(b, "Add device")
        message(b, "Device meter added.")
        b.check_console(self)

        stored = self.program.call("cfg_getDevCfg")
        self.assertEqual([("meter", "1", "tcp", "1")],
                         [(d["name"], d["ModbusId"], d["connectionType"], d["isActive"]) for d in stored["devices"]])
        self.assertEqual([(t[0], t[1], str(t[2]), t[6], tuple(str(c) for c in codes)) for _, t, codes, _ in PARAMETERS],
                         [(p["userDescription"], p["nameId"], p["regAddr"], p["unit"], (p["regType"], p["regSize"], p["valSize"]))
                          for p in sorted(stored["parameters"], key=lambda p: int(p["regAddr"]))])

        self.page("root/config-views.html")
        view = b.find("form.view")
        fill(b, "View name", "Main", view)
        for box in view.find_elements(By.CSS_SELECTOR, "input[name='param']"):
            box.click()
        press(b, "Add view", view)
        message(b, "View Main added.")
        press(b, "Add alarm")
        alarm = b.find_all("fieldset.alarm")[-1]
        fill(b, "Name", "Warm", alarm)
        fill(b, "Raised when", "{1$temp} > 20", alarm)
        press(b, "Save alarms")
        message(b, "1 alarm saved")
        b.screenshot("config-views")
        b.check_console(self)
        ids = sorted(int(p["idParameters"]) for p in stored["parameters"])
        self.assertEqual([("Main", ids)], [(v["name"], sorted(w["param"] for w in v["widgetsCfg"]))
                                           for v in self.program.call("cfg_getViewsCfg")])

        press(b, "Start polling")
        b.wait_text(".polling-state", "running")
        self.page("root/home.html")
        by_register = {p["regAddr"]: p["idParameters"] for p in stored["parameters"]}
        for (address, _), _, _, shown in PARAMETERS:
            b.wait_text(f"tr[data-param='{by_register[str(address)]}'] td.value", shown)
        b.wait_text("#alarms", "Warm")
        b.check_console(self)

    def test_change_while_polling_offers_to_stop(self):
        b = self.browser
        p = self.program
        p.call("cfg_addNewTcpConnection", name="peer", ip="127.0.0.1", portTCP=self.peer.port, timeout=1000)
        p.call("cfg_addNewDevice", name="meter", ModbusId=1, connectionType="tcp", idOfConnection=1,
               readIterations='[{"regAddr":0,"valuesCnt":1,"regType":0,"regSize":16,"valSize":16,"ModbusReadFunction":3}]',
               parameters='[{"userDescription":"Level","nameId":"level","regAddr":0,"unit":"cm","archInterval":0,'
                          '"regType":0,"regSize":16,"valSize":16}]')
        p.call("startPolling")
        p.wait_state("running")

        self.page("root/setup.html")
        press(b, "Edit meter")
        fill(b, "Description", "Water level", b.find("#editor tr.parameter"))
        press(b, "Save device")
        refusal = message(b, "App is in visual mode")
        self.assertIn("while it polls", refusal)
        self.assertEqual("Level", p.call("cfg_getDevCfg")["parameters"][0]["userDescription"])
        b.screenshot("config-refused-while-polling")
        press(b, "Stop polling and save")
        message(b, "Device meter saved.")
        self.assertEqual("idle", p.call("getAppState")["state"])
        self.assertEqual("Water level", p.call("cfg_getDevCfg")["parameters"][0]["userDescription"])
        press(b, "Start polling")
        b.wait_text(".polling-state", "running")
        p.wait_state("running")
        b.check_console(self)

    def test_serial_line_and_mqtt_device(self):
        b = self.browser
        self.page("root/setup.html")
        press(b, "Add Serial line (Modbus RTU)")
        fill(b, "Name", "rs485")
        fill(b, "Serial port", "/dev/ttyUSB7")
        choose(b, "Baud rate", "19200 bit/s")
        choose(b, "Parity", "even (E)")
        choose(b, "Stop bits", "1")
        press(b, "Add connection")
        message(b, "Connection rs485 added.")
        press(b, "Add MQTT broker")
        fill(b, "Name", "broker")
        fill(b, "Broker address (IP)", "127.0.0.1")
        fill(b, "Port", 1883)
        press(b, "Add connection")
        message(b, "Connection broker added.")
        connections = self.program.call("cfg_getConfiguredConnection")
        self.assertEqual([("rs485", "/dev/ttyUSB7", "19200", "E", "1", "1000")],
                         [(c["name"], c["serialPort"], c["baudRate"], c["parity"], c["stopBits"], c["timeout"]) for c in connections["serial"]])
        self.assertEqual([("broker", "127.0.0.1", "1883", "dalvoran")],
                         [(c["name"], c["ip"], c["port"], c["clientid"]) for c in connections["mqtt"]])

        # An MQTT device's mapping sends each payload member (the parameter's name id) to its register.
        press(b, "Add device to broker")
        editor = b.find("#editor")
        fill(b, "Name", "sensor", editor)
        fill(b, "Topic", "site/sensor", editor)
        for description, member, register in (("Temperature", "t", 3), ("Humidity", "h", 4)):
            press(b, "Add parameter")
            row = b.find_all("#editor tr.parameter")[-1]
            fill(b, "Description", description, row)
            fill(b, "Payload member (name id)", member, row)
            fill(b, "Register address", register, row)
        press(b, "Add device")
        message(b, "Device sensor added.")
        script = self.program.raw("exportConfig.html").decode()
        self.assertIn("'site/sensor','JSON','{\"t\":3,\"h\":4}','mqtt'", script)

        # Saved again, the device keeps its mapping, which the program's listing does not show.
        press(b, "Edit sensor")
        press(b, "Save device")
        message(b, "Device sensor saved.")
        self.assertIn("'{\"t\":3,\"h\":4}'", self.program.raw("exportConfig.html").decode())
        b.check_console(self)

    def test_refused_alarm_shown_at_its_expression(self):
        b = self.browser
        self.page("root/config-views.html")
        for name, raised in (("Warm", "1 > 0"), ("Unfinished", "")):
            press(b, "Add alarm")
            alarm = b.find_all("fieldset.alarm")[-1]
            fill(b, "Name", name, alarm)
            if raised:
                fill(b, "Raised when", raised, alarm)
        press(b, "Save alarms")
        self.assertIn("exp_on emppty", message(b, "The program refused alarm 2"))
        first, second = b.find_all("fieldset.alarm")
        self.assertEqual([], [e.text for e in first.find_elements(By.CSS_SELECTOR, ".field-error") if e.is_displayed()])
        self.assertEqual(["The program needs an expression that raises the alarm."],
                         [e.text for e in second.find_elements(By.CSS_SELECTOR, ".field-error") if e.is_displayed()])
        self.assertEqual("exp_on", b.driver.switch_to.active_element.get_attribute("name"))
        self.assertEqual([], self.program.call("cfg_getAlarmsCfg"))
        b.check_console(self)


if __name__ == "__main__":
    unittest.main()
