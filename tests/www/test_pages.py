#!/usr/bin/python3
"""The browser suite: the default pages in headless Chromium against the real program and the
project's Modbus peer. Every test ends with the browser's console checked for errors."""

import datetime
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from www_fixture import Browser, Peer, Program, free_port, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

PAGES = ["root/home.html", "root/archive.html", "root/events.html"]


def block(addr, count, reg_type, val_size=16):
    return {"regAddr": addr, "valuesCnt": count, "regType": reg_type, "regSize": 16, "valSize": val_size,
            "ModbusReadFunction": 3}


def param(addr, name, unit, reg_type, val_size=16):
    return {"regAddr": addr, "nameId": name, "userDescription": name.capitalize(), "unit": unit,
            "archInterval": 1, "regType": reg_type, "regSize": 16, "valSize": val_size}


def configure(program, peer_port):
    """Two devices: one on the peer (a register type per block), one on a port where nothing listens."""
    program.call("cfg_addNewTcpConnection", name="peer", ip="127.0.0.1", portTCP=peer_port, timeout=300)
    program.call("cfg_addNewTcpConnection", name="nobody", ip="127.0.0.1", portTCP=free_port(), timeout=300)
    program.call("cfg_addNewDevice", name="Boiler", connectionType="tcp", idOfConnection=1, ModbusId=1,
                 readIterations=json.dumps([block(0, 2, 8), block(2, 2, 0), block(4, 1, 7)]),
                 parameters=json.dumps([param(0, "temp", "\u00b0C", 8), param(1, "hum", "%", 8),
                                        param(2, "level", "%", 0), param(3, "count", "pcs", 0),
                                        param(4, "flow", "m3/h", 7)]))
    program.call("cfg_addNewDevice", name="Far meter", connectionType="tcp", idOfConnection=2, ModbusId=1,
                 readIterations=json.dumps([block(0, 2, 0)]),
                 parameters=json.dumps([param(0, "far1", "V", 0), param(1, "far2", "A", 0)]))
    cfg = program.call("cfg_getDevCfg")
    ids = {p["nameId"]: p["idParameters"] for p in cfg["parameters"]}
    program.call("cfg_addNewView", name="Heating", widgets=json.dumps([{"param": int(ids[n])} for n in ("temp", "hum")]))
    # A parameter may stand in two views: temp is shown in both.
    program.call("cfg_addNewView", name="Tank", widgets=json.dumps([{"param": int(ids[n])} for n in ("level", "flow", "temp")]))
    program.call("cfg_saveAlarmsCfg", cfg=json.dumps([{
        "name": "Tank high", "desc": "level above 80", "priority": 1,
        "exp_on": "{1$level} > 80", "exp_off": "{1$level} < 70"}]))
    program.call("cfg_saveSetting", modbusPollInterval=250, modbusIterDelay=0, sessionEnabled=0, defaultAppState=0)
    return ids


def chart_points(browser):
    return browser.js("""
        const g = window.dalvoranArchive.chart;
        if (!g) return null;
        const rows = [];
        for (let r = 0; r < g.numRows(); r++) {
          const row = [];
          for (let c = 0; c < g.numColumns(); c++) {
            const v = g.getValue(r, c);
            row.push(Number.isNaN(v) ? 'gap' : v);
          }
          rows.push(row);
        }
        return rows;""")


def expected_points(chart_data, ids):
    """What the chart must hold for getArchGridData's rows, worked out here on its own: a missing
    reading is skipped (null), a session break or a reading that is not valid is a gap."""
    rows = []
    for r in chart_data:
        when = datetime.datetime.strptime(r["dateTime"][:19], "%Y-%m-%d %H:%M:%S")
        row = [round(when.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)]
        broken = round(float(r[f"{ids[0]}_flag"] or 0)) == 6
        for i in ids:
            v, f = r[str(i)], r[f"{i}_flag"]
            if broken:
                row.append("gap")
            elif v == "":
                row.append(None)
            elif round(float(f)) != 0:
                row.append("gap")
            else:
                row.append(float(v))
        rows.append(row)
    return rows


class Pages(unittest.TestCase):
    """One program with the login off, polling the peer; the tests run in their numbered order."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.program = Program()
        cls.ids = configure(cls.program, cls.peer.port)
        cls.program.call("startPolling")
        cls.program.wait_state("running")
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.program.stop()
        cls.peer.stop()

    def tearDown(self):
        self.browser.check_console(self)

    def open(self, page):
        self.browser.open(self.program.base + page)
        wait_for(lambda: self.browser.js("return document.readyState") == "complete", 10, f"{page} loaded")

    def row(self, name_id):
        return self.browser.find(f'tr[data-param="{self.ids[name_id]}"]')

    def test_01_login_off_opens_the_overview(self):
        for start in ("", "index.html", "login.html"):
            self.open(start)
            wait_for(lambda: self.browser.driver.current_url.endswith("root/home.html"), 10, f"{start!r} to the overview")
        self.browser.wait_text("#session-user", "Login off")
        self.browser.wait_text("#session-rights", "full rights")
        self.assertEqual([], self.browser.find_all("#sign-out"))

    def test_02_overview_shows_every_parameter_and_a_new_value_within_2s(self):
        self.open("root/home.html")
        for name in self.ids:
            wait_for(lambda: self.row(name), 10, f"row of {name}")
        self.browser.wait_text("#app-state", "Running")
        # Grouped by view: the two views, then the device with parameters in no view.
        titles = [h.text for h in self.browser.find_all("#values h2")]
        self.assertEqual(["Heating", "Tank", "Boiler (in no view)", "Far meter (in no view)"], titles)
        self.peer.set(0, 234)  # 23.4 °C: the register type divides by 10
        wait_for(lambda: self.row("temp").find_element(By.CSS_SELECTOR, ".value").text == "23.4", 10, "the first value")
        self.peer.set(0, 567)
        temps = self.browser.find_all(f'tr[data-param="{self.ids["temp"]}"] .value')
        self.assertEqual(2, len(temps))
        wait_for(lambda: [t.text for t in temps] == ["56.7", "56.7"], 2.0, "56.7 within 2 s, in both views")
        temp = self.row("temp")
        self.assertEqual("\u00b0C", temp.find_element(By.CSS_SELECTOR, ".unit").text)
        self.assertEqual("valid", temp.find_element(By.CSS_SELECTOR, ".state").text)
        self.assertNotIn("bad", temp.get_attribute("class"))

    def test_03_a_failed_device_shows_its_parameters_as_not_valid(self):
        self.open("root/home.html")
        for name in ("far1", "far2"):
            wait_for(lambda: "bad" in self.row(name).get_attribute("class"), 10, f"{name} marked")
            state = self.row(name).find_element(By.CSS_SELECTOR, ".state").text
            self.assertIn(state, ("read error", "time-out", "no connection"))
            self.assertNotEqual("valid", state)

    def test_04_an_alarm_shows_is_confirmed_and_leaves(self):
        self.open("root/home.html")
        self.browser.wait_text("#no-alarms", "No active alarm")
        self.peer.set(2, 95)
        alarm = wait_for(lambda: self.browser.find('#alarms tr[data-alarm-id]'), 10, "the alarm")
        self.assertIn("Tank high", alarm.text)
        self.assertIn("active, not confirmed", alarm.text)
        self.browser.find("#alarms button[data-alarm]").click()
        self.browser.wait_text("#alarms", "active, confirmed")
        self.peer.set(2, 50)
        wait_for(lambda: not self.browser.find_all('#alarms tr[data-alarm-id]'), 10, "the alarm to leave")
        self.assertTrue(self.browser.find("#no-alarms").is_displayed())

    def test_05_event_log_shows_the_start_and_deletes_behind_a_confirmation(self):
        self.open("root/events.html")
        self.browser.wait_text("#log", "Program started")
        Select(self.browser.find("#type")).select_by_value("2")
        self.browser.find("#apply").click()
        wait_for(lambda: "Tank high" in self.browser.text("#log") and "Program started" not in self.browser.text("#log"),
                 10, "the alarm entries alone")
        # Deleting the alarm entries: cancelled first, then confirmed.
        self.browser.find("#delete-events").click()
        self.browser.find("dialog.confirm button.secondary").click()
        self.assertTrue(any(e["type"] == "alarm" for e in self.program.call("getLogsGridData", eventsType=10)))
        self.browser.find("#delete-events").click()
        self.browser.find("dialog.confirm button.danger").click()
        self.browser.wait_text("#log", "No entry matches")
        entries = self.program.call("getLogsGridData", eventsType=10)
        self.assertFalse(any(e["type"] == "alarm" for e in entries))
        self.assertTrue(any(e["message"] == "Program started" for e in entries))

    def test_06_archive_chart_grid_report_and_csv(self):
        wait_for(lambda: int(self.program.call("getArchGeneralInfo")["generalInfo"]["recordsCnt"]) >= 12, 60,
                 "a dozen archived time stamps")
        # A still archive: stopping writes the session breaks and flushes what waits.
        self.program.call("stopPolling")
        self.program.wait_state("idle")
        # The session break is stamped a second after the stop; the range ends when "Show" is pressed.
        temp = self.ids["temp"]

        def break_passed():
            rows = self.program.call("getArchGridData", paramListStr=f"[{temp}]")["ChartData"]
            now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            return any(r[f"{temp}_flag"] == "6" and r["dateTime"] < now for r in rows)
        wait_for(break_passed, 10, "the session break in the past")
        try:
            self.stopped_overview_checks()
            self.archive_checks()
        finally:
            self.program.call("startPolling")
            self.program.wait_state("running")

    def show_chart(self, click=False):
        """Waits for the chart the page draws on opening, or for the one "Show" draws."""
        if click:
            self.browser.js("window.dalvoranArchive.request = null")
            self.browser.find("#show").click()
        wait_for(lambda: self.browser.js("return window.dalvoranArchive && window.dalvoranArchive.request"), 20,
                 "the chart")

    def stopped_overview_checks(self):
        # With polling stopped the program holds no current value: none may look valid.
        self.open("root/home.html")
        self.browser.wait_text("#app-state", "Stopped")
        for name in self.ids:
            wait_for(lambda: self.row(name).find_element(By.CSS_SELECTOR, ".state").text == "polling stopped", 10,
                     f"{name} not valid")
            self.assertIn("stale", self.row(name).get_attribute("class"))

    def archive_checks(self):
        self.open("root/archive.html")
        self.show_chart()  # the page's own first chart, then a choice of the test's
        Select(self.browser.find("#choose-by")).select_by_value("device")
        Select(self.browser.find("#group")).select_by_visible_text("Boiler")
        self.show_chart(click=True)
        request = self.browser.js("return window.dalvoranArchive.request")
        ids = json.loads(request["paramListStr"])
        self.assertEqual(sorted(int(self.ids[n]) for n in ("temp", "hum", "level", "count", "flow")), sorted(ids))
        reply = self.program.call("getArchGridData", **request, paggination=0)
        points = chart_points(self.browser)
        self.assertGreaterEqual(len(points), 12)
        self.assertEqual(expected_points(reply["ChartData"], ids), points)
        self.assertIn("gap", [v for row in points for v in row[1:]], "the session break is a gap")

        # Paging: ten rows a page, the second page holds the call's second page.
        Select(self.browser.find("#page-size")).select_by_visible_text("10")
        self.browser.wait_text("#page-text", "Page 1 of")
        self.browser.find("#next-page").click()
        self.browser.wait_text("#page-text", "Page 2 of")
        page = self.program.call("getArchGridData", **request, paggination=1, pagesize=10, pagenum=1,
                                 calculatedTotalRows=-1)
        wait_for(lambda: self.browser.find("#grid tbody tr td").text == page["Rows"][0]["dateTime"], 10, "page 2")
        self.assertEqual(len(page["Rows"]), len(self.browser.find_all("#grid tbody tr")))
        self.assertIn(f'({page["calculatedTotalRows"]} rows)', self.browser.text("#page-text"))

        # The report, in every grouping: a line for each interval of the call's reply.
        for grouping in ("minutes", "hours", "days", "weeks"):
            Select(self.browser.find("#grouping")).select_by_value(grouping)
            self.browser.find("#make-report").click()
            report = self.program.call(
                "getReportGridData", startDate=f'{request["startDate"]} {request["startTime"]}',
                endDate=f'{request["endDate"]} {request["endTime"]}', groupingType=grouping,
                groupingMinutesVal=15, paramListStr=request["paramListStr"])
            first = report[0]["timeRangeFrom"]
            wait_for(lambda: self.browser.find("#report tbody tr td").text == first, 10, f"the {grouping} report")
            self.assertEqual(len(report), len(self.browser.find_all("#report tbody tr")))

        # Printing: the program turns the report into a PDF that the browser saves.
        self.browser.find("#print-report").click()
        pdf = os.path.join(self.browser.downloads, "report.pdf")
        wait_for(lambda: os.path.exists(pdf) and not any(f.endswith(".crdownload") for f in os.listdir(self.browser.downloads)),
                 30, "the PDF")
        text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
        self.assertIn("Dalvoran archive report", text)
        self.assertIn(f"{first} {report[0]['timeRangeTo']}", " ".join(text.split()))

        # A refusal shows the program's own message: a file generated and not fetched yet holds the next.
        self.program.call("generateCSVFile", paramListStr=request["paramListStr"])
        self.browser.find("#csv").click()
        self.browser.wait_text("#messages", "Generating in progress")
        self.program.raw("downloadCSV.html")

        # The CSV file: the bytes the browser saved are those the call wrote for the same request.
        Select(self.browser.find("#col-sep")).select_by_value(";")
        Select(self.browser.find("#dec-sep")).select_by_value(",")
        self.browser.find("#csv").click()
        saved = os.path.join(self.browser.downloads, "data.csv")
        wait_for(lambda: os.path.exists(saved) and not any(f.endswith(".crdownload") for f in os.listdir(self.browser.downloads)),
                 20, "the download")
        with open(saved, "rb") as f:
            got = f.read()
        csv_request = self.browser.js("return window.dalvoranArchive.csvRequest")
        self.program.call("generateCSVFile", **csv_request)
        self.assertEqual(self.program.raw("downloadCSV.html"), got)
        self.assertTrue(got.startswith(b"Time;temp (Temp) [\xc2\xb0C];hum (Hum) [%];"), got[:60])
        self.assertIn(b";56,7;", got)  # the decimal comma

    def test_08_deleting_the_archive_asks_first(self):
        self.open("root/archive.html")
        before = int(self.program.call("getArchGeneralInfo")["generalInfo"]["allParamRecordsCnt"])
        self.assertGreater(before, 0)
        self.browser.find("#delete-archive").click()
        self.browser.find("dialog.confirm button.secondary").click()
        self.assertGreaterEqual(int(self.program.call("getArchGeneralInfo")["generalInfo"]["allParamRecordsCnt"]), before)
        self.browser.find("#delete-archive").click()
        self.browser.find("dialog.confirm button.danger").click()
        self.browser.wait_text("#messages", "The archive is empty")

    def test_07_every_page_at_both_widths(self):
        for page in PAGES:
            self.open(page)
            if page == "root/home.html":
                wait_for(lambda: self.row("temp").find_element(By.CSS_SELECTOR, ".state").text == "valid", 10, "values")
            if page == "root/archive.html":
                self.show_chart()
            name = os.path.splitext(os.path.basename(page))[0]
            self.browser.screenshot(name)
            self.browser.check_console(self)

    def test_09_a_program_that_stops_answering_leaves_no_value_looking_valid(self):
        self.open("root/home.html")
        wait_for(lambda: self.row("temp").find_element(By.CSS_SELECTOR, ".state").text == "valid", 10, "values")
        # The program holds its connections open but answers nothing, as a hung one does.
        self.program.proc.send_signal(signal.SIGSTOP)
        try:
            wait_for(lambda: self.row("temp").find_element(By.CSS_SELECTOR, ".state").text == "no answer", 20,
                     "the values marked as not answered")
            self.browser.wait_text("#refresh-state", "does not answer")
        finally:
            self.program.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: self.row("temp").find_element(By.CSS_SELECTOR, ".state").text == "valid", 20, "values again")


class SignIn(unittest.TestCase):
    """The login on: Admin (empty password) and a read-only user."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program()
        cls.program.call("cfg_addNewUser", username="viewer", permissions=1)
        viewer = [u for u in cls.program.call("cfg_getUsersCfg") if u["username"] == "viewer"][0]
        cls.program.call("cfg_setUserPass", id=viewer["idUsers"], password="look")
        cls.program.call("cfg_saveSetting", modbusPollInterval=5000, modbusIterDelay=10, sessionEnabled=1,
                         defaultAppState=0)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.program.stop()

    def tearDown(self):
        self.browser.check_console(self)
        self.browser.driver.delete_all_cookies()

    def url(self):
        return self.browser.driver.current_url

    def sign_in(self, user, password):
        self.browser.open(self.program.base + "root/home.html")
        wait_for(lambda: self.url().endswith("/login.html"), 10, "the login page")
        self.browser.find("#username").send_keys(user)
        self.browser.find("#password").send_keys(password)
        self.browser.find("#login-button").click()

    def test_refused_password_then_sign_in_and_out(self):
        self.sign_in("Admin", "wrong")
        self.browser.wait_text("#login-message", "wrong")
        self.assertTrue(self.url().endswith("/login.html"))
        self.browser.screenshot("login")
        self.browser.find("#password").clear()
        self.browser.find("#login-button").click()
        wait_for(lambda: self.url().endswith("root/home.html"), 10, "the overview")
        self.browser.wait_text("#session-user", "Admin")
        self.browser.wait_text("#session-rights", "full rights")
        self.browser.open(self.program.base + "root/archive.html")
        wait_for(lambda: self.browser.find_all("#delete-archive"), 10, "the delete control for full rights")
        self.browser.find("#sign-out").click()
        wait_for(lambda: self.url().endswith("/login.html"), 10, "signed out")
        self.browser.open(self.program.base + "root/events.html")
        wait_for(lambda: self.url().endswith("/login.html"), 10, "a page asks for the login again")

    def test_read_only_user_sees_no_control_the_program_refuses(self):
        self.sign_in("viewer", "look")
        wait_for(lambda: self.url().endswith("root/home.html"), 10, "the overview")
        self.browser.wait_text("#session-user", "viewer")
        self.browser.wait_text("#session-rights", "read-only")
        for page in PAGES:
            self.browser.open(self.program.base + page)
            self.browser.wait_text("#session-rights", "read-only")
            self.assertEqual([], self.browser.find_all("[data-rights]"), page)
            self.assertEqual([], self.browser.find_all("#delete-archive, #delete-events"), page)
            self.browser.check_console(self)


class OverTls(unittest.TestCase):
    """The same pages over https: their calls pass the request gate and nothing fails to load."""

    def test_every_page_over_https(self):
        program = Program(tls=True)
        browser = Browser(tls=True)
        try:
            for page in PAGES:
                browser.open(program.base + page)
                browser.wait_text("#session-rights", "full rights")
                browser.check_console(self)
        finally:
            browser.quit()
            program.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
