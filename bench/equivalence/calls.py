#!/usr/bin/python3
"""Every call of the call table, with honest and hostile parameters, sent in the same order to two
real programs started from copies of one database: this build's and the build before. Prints per
call the cases whose status and body differ byte for byte, then a summary line.

usage: calls.py NEW_DALVORAN OLD_DALVORAN SOURCE_DIR WORK_DIR [plain]
With "plain" the archive holds no time stamps of bytes that are no UTF-8 (which the build before
merges into one), so that any difference left is one of the calls themselves.
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

new_bin, old_bin, source, work = sys.argv[1:5]
plain = sys.argv[5:6] == ["plain"]

# The honest form of each call; a call not listed here is sent with no parameter. The order is the
# order of the run: reads first, then writes, then what removes.
HONEST = [
    ("cfg_getConfiguredConnection", {}),
    ("cfg_getDevCfg", {}),
    ("cfg_getViewsCfg", {}),
    ("cfg_getAlarmsCfg", {}),
    ("cfg_getSetting", {}),
    ("cfg_getUsersCfg", {}),
    ("cfg_getSMTPSetting", {}),
    ("getArchGeneralInfo", {}),
    ("getArchGridData", {"paramListStr": "[1,2]", "startDate": "2024-01-01", "startTime": "00:00:00",
                         "endDate": "2024-01-01", "endTime": "23:59:59", "paggination": "1", "pagenum": "0",
                         "pagesize": "5", "calculatedTotalRows": "-1"}),
    ("getReportGridData", {"paramListStr": "[1,2]", "groupingType": "minutes", "groupingMinutesVal": "15",
                           "startDate": "2024-01-01 00:00:00", "endDate": "2024-01-01 23:59:59"}),
    ("generateCSVFile", {"paramListStr": "[1,2]", "colNamesStr": "Time,A,B", "colSep": ";", "decSep": ","}),
    ("getLogsGridData", {"startDate": "2000-01-01", "startTime": "00:00:00", "endDate": "2000-12-31",
                         "endTime": "23:59:59", "eventsType": "0", "descContains": "seed"}),
    ("getAlarmsStates", {}),
    ("getModbusStats", {}),
    ("getMqttStats", {}),
    ("getUpdateStatus", {}),
    ("getPortSettings", {}),
    ("getSearchedDevices", {}),
    ("cfg_viewNameExists", {"name": "hall"}),
    ("cfg_addNewSerialConnection", {"name": "s2", "serialPort": "P2", "baudRate": "9600", "parity": "N",
                                    "stopBits": "1", "timeout": "500"}),
    ("cfg_editSerialConnection", {"id": "1", "name": "s1", "serialPort": "P1", "baudRate": "19200", "parity": "E",
                                  "stopBits": "2", "timeout": "700"}),
    ("cfg_addNewTcpConnection", {"name": "t2", "ip": "127.0.0.9", "portTCP": "1502", "timeout": "300"}),
    ("cfg_editTcpConnection", {"id": "1", "name": "t1", "ip": "127.0.0.8", "portTCP": "1503", "timeout": "400"}),
    ("cfg_addNewMqttConnection", {"name": "m2", "ip": "127.0.0.9", "port": "1883", "clientid": "c2"}),
    ("cfg_editMqttConnection", {"id": "1", "name": "m1", "ip": "127.0.0.8", "port": "1884", "clientid": "c1"}),
    ("cfg_addNewDevice", {"name": "d2", "type": "T", "ModbusId": "2", "connectionType": "tcp", "idOfConnection": "1",
                          "isActive": "0", "ModbusReadFunction": "3",
                          "readIterations": "[{regAddr:1,valuesCnt:2,regType:0,regSize:16,valSize:16}]",
                          "parameters": "[{regAddr:1,archInterval:60,unit:'V'}]"}),
    ("cfg_editDevice", {"id": "1", "name": "d1", "ModbusId": "1", "connectionType": "tcp", "idOfConnection": "1",
                        "isActive": "0", "readIterations": "[{regAddr:1,valuesCnt:2}]",
                        "parameters": "[{idParameters:1,regAddr:1},{idParameters:2,regAddr:2}]",
                        "parametersChanged": "1"}),
    ("cfg_addNewView", {"name": "porch", "width": "5", "height": "4", "widgets": "[]"}),
    ("cfg_editView", {"id": "1", "name": "hall", "width": "6", "height": "3", "widgets": "[]"}),
    ("updateViewsTimes", {"viewsTimes": "[{id:1,time:5}]"}),
    ("cfg_saveAlarmsCfg", {"cfg": "[{id:1,name:'a1',expression:'false',type:1,active:0,message:'m'}]"}),
    ("cfg_saveSetting", {"modbusPollInterval": "5000", "modbusIterDelay": "10", "defaultAppState": "0",
                         "sessionEnabled": "0"}),
    ("cfg_addNewUser", {"username": "u2", "permissions": "2"}),
    ("cfg_editUser", {"id": "2", "username": "u2b", "permissions": "1"}),
    ("cfg_setUserPass", {"id": "2", "password": "pw"}),
    ("cfg_saveSMTPSetting", {"serverName": "127.0.0.1", "port": "9", "security": "0", "username": "u",
                             "password": "p", "sourceEmailAddress": "a@b.example"}),
    ("sendTestEmail", {"email": "c@d.example"}),
    ("confirmAlarm", {"id": "1"}),
    ("confirmAllAlarms", {}),
    ("pingDevice", {"type": "tcp", "ip": "127.0.0.1", "portTCP": "9", "ModbusId": "1", "timeout": "100"}),
    ("check4Updates", {"json": "[]"}),
    ("startUpdating", {"modulesList": "[]"}),
    ("resetModbusStats", {}),
    ("resetMqttStats", {}),
    ("resetAllStats", {}),
    ("getAppState", {}),
    ("getAllValues", {}),
    ("getGeneralInfo", {}),
    ("cfg_removeView", {"id": "2"}),
    ("cfg_removeDevice", {"id": "2"}),
    ("cfg_removeSerialConnection", {"id": "2"}),
    ("cfg_removeTcpConnection", {"id": "2"}),
    ("cfg_removeMqttConnection", {"id": "2"}),
    ("cfg_removeUser", {"id": "2"}),
    ("deleteLogsEnries", {"startDate": "1999-01-01", "endDate": "1999-12-31", "eventsType": "0"}),
    ("deleteArchivedData", {}),
    ("cfg_convertDatabase", {}),
    ("cfg_clearDatabase", {}),
]
# Left out: "startSearchingDevices" (its probes go to the network), "runAsAdministrator" (hands
# the installation to another program and ends this one), startPolling/stopPolling (their effect
# is timed by the poller; their replies are sent once each after the others).

def hostile(params):
    """Each parameter missing, empty, given twice differently, out of range and of the wrong type."""
    out = []
    for name, value in params.items():
        rest = [(k, v) for k, v in params.items() if k != name]
        out.append(("%s missing" % name, rest))
        out.append(("%s empty" % name, rest + [(name, "")]))
        out.append(("%s twice" % name, rest + [(name, value), (name, value + "1")]))
        out.append(("%s twice alike" % name, rest + [(name, value), (name, value)]))
        out.append(("%s out of range" % name, rest + [(name, "2147483648")]))
        out.append(("%s past 64 bits" % name, rest + [(name, "99999999999999999999")]))
        out.append(("%s fraction" % name, rest + [(name, "1.5")]))
        out.append(("%s wrong type" % name, rest + [(name, "abc")]))
        out.append(("%s negative" % name, rest + [(name, "-1")]))
        out.append(("%s quote and zero byte" % name, rest + [(name, "x'\"\\;\x00y")]))
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def install(folder, binary, db=None):
    """The program in a folder of its own, started; without db it makes its database itself."""
    os.makedirs(folder + "/www/root", exist_ok=True)
    os.makedirs(folder + "/bin", exist_ok=True)
    shutil.copy(binary, folder + "/Dalvoran")
    if db:
        shutil.copy(db, folder + "/db.sqlite")
    port = free_port()
    with open(folder + "/config.ini", "w") as f:
        f.write("[listener]\nhost=127.0.0.1\nport=%d\nminThreads=1\nmaxThreads=20\nreadTimeout=10000\n"
                "maxRequestSize=16000\nmaxMultiPartSize=10000000\n[docroot]\npath=www\nencoding=UTF-8\n"
                "[sessions]\nexpirationTime=3600000\ncookieName=sessionid\ncookiePath=/\n"
                "[updates]\nupdateServer=\nresponseMaxWaitTime=2000\n[other]\nprefLang=en\n" % port)
    with open(folder + "/www/app.js", "w") as f:
        f.write("var app = 1;\n")
    for helper in ("Vexo_admin", "bin/xdg-open", "bin/curl"):
        with open(folder + "/" + helper, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s/helpers.args'\nexit 1\n" % folder)
        os.chmod(folder + "/" + helper, 0o755)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TZ="UTC",
               PATH=folder + "/bin:" + os.environ["PATH"])
    proc = subprocess.Popen([folder + "/Dalvoran"], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/app.js")
            if c.getresponse().status == 200:
                return proc, port
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the program in %s does not answer" % folder)


def ask(port, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    if body is None:
        c.request("GET", path)
    else:
        c.request("POST", path, body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def seed(db):
    """A database made by the program itself, then rows in every table that the calls read."""
    folder = work + "/seed"
    proc, port = install(folder, new_bin)
    proc.terminate()
    proc.wait(30)
    script = """
INSERT INTO SerialConnections (idSerialConnections, name, serialPort) VALUES (1, 's1', 'P1');
INSERT INTO TCPConnections (idTCPConnections, name, ip, portTCP, timeout) VALUES (1, 't1', '127.0.0.9', 1502, 300);
INSERT INTO MQTTConnections (idMQTTConnections, name, ip, port) VALUES (1, 'm1', '127.0.0.9', 1883);
INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, isActive) VALUES (1, 'd1', 1, 'tcp', 1, 0);
INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval, userDescription, nameId) VALUES
 (1, 1, 1, 'V', 60, 'volt', ''), (2, 1, 2, 'A', 60, '', 'amp');
INSERT INTO Views (idViews, name, width, height, widgetsCfg) VALUES (1, 'hall', 5, 4, '[]');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO ArchiveData (idParameter, value, flag, dateTime)
 SELECT 1 + i % 2, i * 0.5, CASE WHEN i % 17 = 0 THEN 2 ELSE 0 END,
        strftime('%Y-%m-%d %H:%M:%S', '2024-01-01 00:00:00', '+' || (i / 2 * 60) || ' seconds') FROM n;
INSERT INTO Logs (dateTime, type, message) VALUES ('2000-06-01 10:00:00', 0, 'seed one'), ('1999-06-01 10:00:00', 1, 'old');
"""
    if not plain:
        # Two time stamps that the engine keeps apart and that read alike as strings.
        script += ("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES "
                   "(1, 1, 0, CAST(X'32303234FF' AS TEXT)), (1, 3, 0, CAST(X'32303234FE' AS TEXT));\n")
    r = subprocess.run(["sqlite3", folder + "/db.sqlite"], input=script.encode(), capture_output=True)
    if r.returncode != 0:
        sys.stderr.write("seed: " + r.stderr.decode(errors="replace") + "\n")
    shutil.copy(folder + "/db.sqlite", db)


def main():
    os.makedirs(work, exist_ok=True)
    db = work + "/seed.sqlite"
    seed(db)

    table = open(source + "/shell/MyHttpRequestHandler.cpp").read()
    names = re.findall(r'\b(?:cfg|call)\("([A-Za-z0-9_]+)"', table)
    honest = dict(HONEST)
    left_out = {"startSearchingDevices", "runAsAdministrator", "startPolling", "stopPolling"}
    missing = [n for n in names if n not in honest and n not in left_out]
    order = [n for n, _ in HONEST if n in names] + missing

    new_proc, new_port = install(work + "/new", new_bin, db)
    old_proc, old_port = install(work + "/old", old_bin, db)
    total = 0
    differ = []
    per_call = {}
    try:
        def compare(call, label, pairs, post=False):
            nonlocal total
            query = urllib.parse.urlencode([("func", call)] + pairs)
            if post:
                a = ask(new_port, "/ajax.html", query)
                b = ask(old_port, "/ajax.html", query)
            else:
                a = ask(new_port, "/ajax.html?" + query)
                b = ask(old_port, "/ajax.html?" + query)
            total += 1
            per_call[call] = per_call.get(call, 0) + 1
            if a != b:
                differ.append((call, label, a, b))

        def download(label):
            nonlocal total
            a = ask(new_port, "/downloadCSV.html")
            b = ask(old_port, "/downloadCSV.html")
            total += 1
            per_call["downloadCSV.html"] = per_call.get("downloadCSV.html", 0) + 1
            if a != b:
                differ.append(("downloadCSV.html", label, a, b))

        for call in order:
            params = honest.get(call, {})
            compare(call, "honest", list(params.items()))
            if call == "generateCSVFile":
                download("after the honest generation")
                download("a second time")
            compare(call, "honest, posted", list(params.items()), post=True)
            if call == "generateCSVFile":
                download("after the posted generation")
            for label, pairs in hostile(params) + [("func twice", [("func", call + "x")] + list(params.items())),
                                                    ("an unknown parameter", list(params.items()) + [("zz", "1")])]:
                compare(call, label, pairs)
                if call == "generateCSVFile":
                    download("after: " + label)
        for call in ("stopPolling", "startPolling", "stopPolling"):
            compare(call, "honest", [])
        compare("", "no name", [])
        compare("noSuchCall", "unknown name", [])
    finally:
        for p in (new_proc, old_proc):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()

    for call, label, a, b in differ:
        at = next((i for i in range(min(len(a[1]), len(b[1]))) if a[1][i] != b[1][i]), min(len(a[1]), len(b[1])))
        start = max(0, at - 40)
        print("DIFF %s, %s: at byte %d" % (call, label, at))
        print("     new %d ...%s" % (a[0], a[1][start:at + 80]))
        print("     old %d ...%s" % (b[0], b[1][start:at + 80]))
    print("%d of the table's %d calls with their hostile forms, stopPolling/startPolling once each; left out: %s"
          % (len(order), len(set(names)), ", ".join(sorted(left_out - {"startPolling", "stopPolling"}))))
    print("%s archive: %d cases, %d equal, %d differ" % ("plain" if plain else "with the merged time stamps", total,
                                                      total - len(differ), len(differ)))


main()
