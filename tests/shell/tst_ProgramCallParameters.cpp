/*
 * Checks through the program's web interface that each number and name a call takes is read
 * exactly, or else the call is refused and nothing changes. One installation is started on first
 * use by program() and shared by every test function. program() also adds one serial, TCP and MQTT
 * connection, one device and one view, so rows with id 1 exist. Each test function builds
 * name/value pairs, puts the number under test in place of a placeholder and sends them with
 * call(). It then compares the reply, and a dump of the database tables taken by snapshot() or
 * storeSnapshot() before and after the call.
 */
#include "../platform/ModbusPeer.h"
#include "ShellFixture.h"

#include <QtTest>

#include <memory>

using namespace ShellFixture;

// The real program's calls and the numbers in them: each is read exactly or the call is refused
// with nothing stored, and a request names one call.
class tst_ProgramCallParameters : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this once after the last test function; it stops and frees the installation
    // that program() started.
    void cleanupTestCase();
    // QtTest runs each test function once per row that its _data function adds, and the test reads
    // the row's columns with QFETCH.
    void configurationNumbers_data();
    void configurationNumbers();
    void funcGivenTwice_data();
    void funcGivenTwice();
    void deviceTestNumbers_data();
    void deviceTestNumbers();
    void settingsUsersAndLogNumbers_data();
    void settingsUsersAndLogNumbers();
    void alarmListNumbers_data();
    void alarmListNumbers();
    void exportChoice_data();
    void exportChoice();
    void parameterGivenTwice_data();
    void parameterGivenTwice();

private:
    // One program for all rows, with a row in each configuration table.
    bool program();
    // The configuration tables as text, compared before and after a call to show that a refused
    // call added, altered and removed nothing.
    QByteArray snapshot() const;
    // The tables of the settings, the users, the alarms and the event log.
    QByteArray storeSnapshot() const;
    // Sends the pairs as one query to ajax.html and returns the reply's status and body.
    Reply call(const QList<QByteArray> &pairs) const;

    // Null until the first program() call, then kept across test functions, so the rows added once
    // serve all of them.
    std::unique_ptr<Installation> m_app;
};

void tst_ProgramCallParameters::cleanupTestCase()
{
    // Null when no test function reached program().
    if (m_app)
        m_app->stop();
    m_app.reset();
}

// Pairs alternate name and value; names go as given and only values are percent-encoded, so JSON,
// brackets and spaces in values arrive intact. Repeated names stay in order, which funcGivenTwice
// and parameterGivenTwice rely on. Example: {"func","cfg_removeView","id","1"} becomes
// ajax.html?func=cfg_removeView&id=1.
Reply tst_ProgramCallParameters::call(const QList<QByteArray> &pairs) const
{
    QByteArray query;
    // The bound i + 1 < size drops a trailing name that has no value.
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        query += (query.isEmpty() ? "" : "&") + pairs.at(i) + '=' + pairs.at(i + 1).toPercentEncoding();
    // After percent-encoding the values are plain ASCII, so fromLatin1 keeps the bytes as built.
    return curl(m_app->url(QStringLiteral("ajax.html?") + QString::fromLatin1(query)));
}

// Starts the installation on first use and adds one row to each configuration table the tests
// watch; the && chain stops at the first call whose reply differs, so later rows are then not
// added.
bool tst_ProgramCallParameters::program()
{
    // Later calls reuse the rows already added, so the rows named by id 1 stay the same for every
    // test function.
    if (m_app)
        return true;
    m_app.reset(new Installation);
    // install() comes before start(); either returning false ends the setup.
    if (!m_app->install() || !m_app->start())
        return false;
    // The exact body of a successful change.
    const QByteArray ok = "{\"success\":true}";
    // The device refers to the TCP connection by idOfConnection 1 and gets one read block and one
    // parameter, so the device tables hold rows too. For the view only the first 15 bytes of ok
    // are required, dropping the closing brace, so its reply may carry more fields.
    return call({"func", "cfg_addNewSerialConnection", "serialPort", "P1"}).body == ok &&
           call({"func", "cfg_addNewTcpConnection", "ip", "127.0.0.9", "portTCP", "502"}).body == ok &&
           call({"func", "cfg_addNewMqttConnection", "ip", "127.0.0.9"}).body == ok &&
           call({"func", "cfg_addNewDevice", "connectionType", "tcp", "idOfConnection", "1", "isActive", "0",
                 "readIterations", "[{regAddr:1,valuesCnt:2}]", "parameters", "[{regAddr:1}]"})
                   .body == ok &&
           call({"func", "cfg_addNewView", "name", "hall", "width", "5"}).body.startsWith(ok.left(15));
}

// Each table's dump is preceded by its name and a newline, so tests can look for a table's first
// row, as in "TCPConnections:\n1|", and an empty table still shows.
QByteArray tst_ProgramCallParameters::snapshot() const
{
    QByteArray all;
    // Views and SMTP are included so that refused view and SMTP calls are checked as well as the
    // connection and device calls.
    for (const char *table : {"SerialConnections", "TCPConnections", "MQTTConnections", "Devices", "ReadIterations",
                              "ConfiguredParameters", "Views", "SMTP"})
        all += table + QByteArray(":\n") + m_app->sql(QStringLiteral("SELECT * FROM ") + QLatin1String(table));
    return all;
}

// The tables written by the settings, user, alarm and event-log calls; parameterGivenTwice
// compares this dump together with snapshot().
QByteArray tst_ProgramCallParameters::storeSnapshot() const
{
    QByteArray all;
    for (const char *table : {"Settings", "Users", "Alarms", "Logs"})
        all += table + QByteArray(":\n") + m_app->sql(QStringLiteral("SELECT * FROM ") + QLatin1String(table));
    return all;
}

void tst_ProgramCallParameters::configurationNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs"); // name, value...; $N stands for the number
    QTest::addColumn<QByteArray>("number");

    // Each entry is a row name and its pairs, with $N where the number goes; the order matters
    // because rows below pick entries 1, 4 and 10 by index.
    const QList<QPair<const char *, QList<QByteArray>>> calls{
        {"add serial baudRate", {"func", "cfg_addNewSerialConnection", "serialPort", "P2", "baudRate", "$N"}},
        {"add serial stopBits", {"func", "cfg_addNewSerialConnection", "serialPort", "P2", "stopBits", "$N"}},
        {"edit serial timeout", {"func", "cfg_editSerialConnection", "id", "1", "serialPort", "P1", "timeout", "$N"}},
        {"remove serial id", {"func", "cfg_removeSerialConnection", "id", "$N"}},
        {"add tcp portTCP", {"func", "cfg_addNewTcpConnection", "ip", "127.0.0.8", "portTCP", "$N"}},
        {"edit tcp id", {"func", "cfg_editTcpConnection", "id", "$N", "ip", "127.0.0.7"}},
        {"edit tcp timeout", {"func", "cfg_editTcpConnection", "id", "1", "ip", "127.0.0.9", "portTCP", "502", "timeout", "$N"}},
        {"remove tcp id", {"func", "cfg_removeTcpConnection", "id", "$N"}},
        {"add mqtt port", {"func", "cfg_addNewMqttConnection", "ip", "127.0.0.8", "port", "$N"}},
        {"remove mqtt id", {"func", "cfg_removeMqttConnection", "id", "$N"}},
        {"add device ModbusId", {"func", "cfg_addNewDevice", "ModbusId", "$N", "readIterations", "[]", "parameters", "[]"}},
        {"add device idOfConnection",
         {"func", "cfg_addNewDevice", "idOfConnection", "$N", "readIterations", "[]", "parameters", "[]"}},
        {"edit device id", {"func", "cfg_editDevice", "id", "$N", "readIterations", "[]", "parameters", "[]"}},
        {"edit device ModbusReadFunction",
         {"func", "cfg_editDevice", "id", "1", "ModbusReadFunction", "$N", "readIterations", "[]", "parameters", "[]"}},
        {"remove device id", {"func", "cfg_removeDevice", "id", "$N"}},
        {"add view width", {"func", "cfg_addNewView", "name", "porch", "width", "$N"}},
        {"edit view height", {"func", "cfg_editView", "id", "1", "name", "hall", "height", "$N"}},
        {"save SMTP port", {"func", "cfg_saveSMTPSetting", "serverName", "mail.example", "port", "$N"}},
        {"save SMTP security", {"func", "cfg_saveSMTPSetting", "serverName", "mail.example", "security", "$N"}}};
    // 2147483648 is 2^31, one past the largest signed 32-bit value; 4294967297 is 2^32 + 1, which
    // is 1 if wrapped to 32 bits; the rest are not plain decimal integers. The loops below give 19
    // calls times 7 numbers, 133 rows.
    const QList<QPair<const char *, QByteArray>> numbers{
        {"out of range", "2147483648"}, {"past 2^32", "4294967297"}, {"hex", "0x1"},       {"exponent", "1e0"},
        {"fraction", "1.5"},            {"NaN", "NaN"},              {"a string with digits", "1st"}};
    for (const auto &c : calls)
        for (const auto &n : numbers)
            QTest::addRow("%s, %s", c.first, n.first) << c.second << n.second;
    // 65537 is 2^16 + 1, so cut to 16 bits it would be unit 1 even though it fits in 32 bits.
    QTest::newRow("add device ModbusId past 16 bits") << calls.at(10).second << QByteArray("65537");
    // 65538 is 2^16 + 2 and leaves 2 in its low 16 bits.
    QTest::newRow("add serial stopBits past 16 bits") << calls.at(1).second << QByteArray("65538");
    QTest::newRow("add tcp portTCP past 16 bits") << calls.at(4).second << QByteArray("65538");
    // Either of two ids would be a guess.
    QTest::newRow("edit view, height given twice")
        << QList<QByteArray>{"func", "cfg_editView", "id", "1", "name", "hall", "height", "$N", "height", "5"}
        << QByteArray("7");
    // The numbers of a device's lists as the script converts them: past 32 bits, never wrapped.
    QTest::newRow("add device, block address past 2^32")
        << QList<QByteArray>{"func", "cfg_addNewDevice", "readIterations", "[{regAddr:$N,valuesCnt:2}]", "parameters", "[]"}
        << QByteArray("4294967297");
    // 4294967298 is 2^32 + 2, which wrapped would be a count of 2, the count program() gave its
    // block.
    QTest::newRow("edit device, block count past 2^32")
        << QList<QByteArray>{"func", "cfg_editDevice", "id", "1", "readIterations", "[{regAddr:1,valuesCnt:$N}]"}
        << QByteArray("4294967298");
    // 4294967297 wrapped to 32 bits would be address 1, the address of the parameter program()
    // stored.
    QTest::newRow("edit device, parameter address past 2^32")
        << QList<QByteArray>{"func", "cfg_editDevice", "id", "1", "readIterations", "[{regAddr:1,valuesCnt:2}]",
                             "parametersChanged", "1", "parameters", "[{regAddr:$N}]"}
        << QByteArray("4294967297");
}

// Read as 0 or cut down, each of these numbers would store or remove a row that nobody named.
void tst_ProgramCallParameters::configurationNumbers()
{
    // QFETCH copies the row into a local, so replacing $N changes only this run's pairs.
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, number);
    QVERIFY(program());
    // Every occurrence is replaced, including those inside a list such as
    // "[{regAddr:$N,valuesCnt:2}]".
    for (QByteArray &value : pairs)
        value.replace("$N", number);
    const QByteArray before = snapshot();
    // The TCP connection from program() must be row 1, or the edit rows naming id 1 would prove
    // nothing.
    QVERIFY(before.contains("TCPConnections:\n1|"));
    const Reply reply = call(pairs);
    // The refusal is carried in the JSON body; the HTTP status stays 200.
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("{\"error\":true,\"message\":\"Parameters error\"}"));
    // Equal dumps mean no row was added, altered or removed.
    QCOMPARE(snapshot(), before);
}

void tst_ProgramCallParameters::funcGivenTwice_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray refused = "{\"error\":true,\"message\":\"Parameters error\"}";
    // Both orders of a listing and a removal are refused, so neither the first nor the last func
    // is taken.
    QTest::newRow("a listing, then a removal")
        << QList<QByteArray>{"func", "cfg_getConfiguredConnection", "id", "1", "func", "cfg_removeTcpConnection"}
        << refused;
    QTest::newRow("a removal, then a listing")
        << QList<QByteArray>{"func", "cfg_removeView", "id", "1", "func", "cfg_getViewsCfg"} << refused;
    // An empty func still counts as a second name.
    QTest::newRow("an empty one beside a removal")
        << QList<QByteArray>{"func", "", "func", "cfg_removeDevice", "id", "1"} << refused;
    // The same name with the same value twice is one call; the prefix is the listing of the view
    // program() added, id 1 named hall.
    QTest::newRow("the same call twice") << QList<QByteArray>{"func", "cfg_getViewsCfg", "func", "cfg_getViewsCfg"}
                                         << QByteArray("[{\"id\":1,\"name\":\"hall\",");
}

// A request that names two different calls runs neither: the one added last might be a change
// that the page never meant.
void tst_ProgramCallParameters::funcGivenTwice()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QVERIFY(program());
    const QByteArray before = snapshot();
    // startsWith, because a listing continues past the expected prefix.
    QVERIFY(call(pairs).body.startsWith(reply));
    // The removals in these rows must not have run.
    QCOMPARE(snapshot(), before);
}

void tst_ProgramCallParameters::deviceTestNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs"); // $PORT: the device's port
    QTest::addColumn<QByteArray>("reply");

    const QByteArray refused = "{\"error\":true,\"message\":\"Parameters error\"}";
    auto tcp = [](const QByteArray &id, const QByteArray &port, const QByteArray &timeout) {
        return QList<QByteArray>{"func", "pingDevice", "ip", "127.0.0.1", "ModbusId", id, "portTCP", port, "timeout", timeout};
    };
    QTest::newRow("unit past 2^32") << tcp("4294967297", "$PORT", "300") << refused;
    QTest::newRow("unit hex") << tcp("0x1", "$PORT", "300") << refused;
    QTest::newRow("unit exponent") << tcp("1e0", "$PORT", "300") << refused;
    QTest::newRow("unit NaN") << tcp("NaN", "$PORT", "300") << refused;
    // $PORT+65536 leaves the peer's real port in the low 16 bits, so a 16-bit cut would reach the
    // peer; the placeholder is resolved in deviceTestNumbers once the port is known.
    QTest::newRow("port past 16 bits") << tcp("1", "$PORT+65536", "300") << refused;
    // Likewise the real port plus 2^32 would reach the peer if cut to 32 bits.
    QTest::newRow("port past 2^32") << tcp("1", "$PORT+2^32", "300") << refused;
    QTest::newRow("time-out exponent") << tcp("1", "$PORT", "3e2") << refused;
    QTest::newRow("time-out hex") << tcp("1", "$PORT", "0x12c") << refused;
    QTest::newRow("time-out a string with digits") << tcp("1", "$PORT", "300ms") << refused;
    // 4294977296 is 2^32 + 10000, which would be 10000 if wrapped to 32 bits.
    QTest::newRow("serial: baud rate past 2^32")
        << QList<QByteArray>{"func", "pingDevice", "type", "serial", "serialPort", "/dev/null", "ModbusId", "1",
                             "baudRate", "4294977296", "stopBits", "1", "timeout", "300"}
        << refused;
    // 257 is 256 + 1, leaving 1 in its low 8 bits.
    QTest::newRow("serial: stop bits past 8 bits")
        << QList<QByteArray>{"func", "pingDevice", "type", "serial", "serialPort", "/dev/null", "ModbusId", "1",
                             "baudRate", "9600", "stopBits", "257", "timeout", "300"}
        << refused;
    // Spaces around the time-out are accepted here; unit 7 matches the unit the peer is started
    // with.
    QTest::newRow("read exactly") << tcp("7", "$PORT", " 300 ") << QByteArray("{\"success\":true,\"message\":\"7\"}");
}

// The device test asks the unit that was typed, on the port that was typed, or nobody.
void tst_ProgramCallParameters::deviceTestNumbers()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QVERIFY(program());
    // A Modbus peer run from a Python test script, started with unit 7 and an empty set of 16-bit
    // registers.
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_scripted.py")),
                               {QStringLiteral("--regs16"), QStringLiteral("{}"), QStringLiteral("--unit"),
                                QStringLiteral("7"), QStringLiteral("--ident"), QStringLiteral("07ff")}));
    // The first word the peer reports when ready is its port; value(0) gives an empty string, and
    // so port 0, if it reports none. The port is qint64 so adding 2^32 cannot overflow.
    const qint64 port = device.readyWords().value(0).toInt();
    // The longer placeholders go first: replacing "$PORT" first would leave "+65536" or "+2^32"
    // after the number.
    for (QByteArray &value : pairs) {
        value.replace("$PORT+65536", QByteArray::number(port + 65536));
        value.replace("$PORT+2^32", QByteArray::number(port + (qint64(1) << 32)));
        value.replace("$PORT", QByteArray::number(port));
    }
    QCOMPARE(call(pairs).body, reply);
    const QList<ModbusPeer::Request> seen = ModbusPeer::requests(device);
    // A success must have sent exactly one request to the peer, a refusal none.
    QCOMPARE(seen.size(), reply.startsWith("{\"success\"") ? 1 : 0);
    // With no request seen, the peer's answer to CONNECTIONS must also be "0".
    if (seen.isEmpty())
        QCOMPARE(ModbusPeer::ask(device, "CONNECTIONS", "CONNECTIONS"), QStringList{"0"});
    else
        QCOMPARE(seen.first().unit, 7);
}

void tst_ProgramCallParameters::settingsUsersAndLogNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs"); // name, value...; $N stands for the number
    QTest::addColumn<QByteArray>("number");
    QTest::addColumn<QByteArray>("reply"); // the reply starts with these bytes

    const QByteArray refused = "{\"error\":true,\"message\":\"Parameters error\"}";
    // A prefix without the closing brace, so the reply may carry more fields.
    const QByteArray queryError = "{\"error\":true,\"message\":\"Query error\"";
    // Valid poll interval and delay that the sessionEnabled and defaultAppState rows extend, so
    // only the number under test is wrong.
    const QList<QByteArray> settings{"func", "cfg_saveSetting", "modbusPollInterval", "5000", "modbusIterDelay", "10"};
    const QList<QPair<const char *, QList<QByteArray>>> calls{
        {"save settings sessionEnabled", settings + QList<QByteArray>{"sessionEnabled", "$N"}},
        {"save settings defaultAppState", settings + QList<QByteArray>{"defaultAppState", "$N"}},
        {"add user permissions", {"func", "cfg_addNewUser", "username", "operator", "permissions", "$N"}},
        {"edit user permissions", {"func", "cfg_editUser", "id", "1", "username", "Admin", "permissions", "$N"}},
        {"delete events eventsType", {"func", "deleteLogsEnries", "eventsType", "$N"}},
        {"save settings modbusPollInterval",
         {"func", "cfg_saveSetting", "modbusPollInterval", "$N", "modbusIterDelay", "10"}},
        {"archive page number", {"func", "getArchGridData", "paramListStr", "[1]", "paggination", "1", "pagesize", "10",
                                 "pagenum", "$N"}},
        {"archive page size", {"func", "getArchGridData", "paramListStr", "[1]", "paggination", "1", "pagesize", "$N"}},
        {"archive known total", {"func", "getArchGridData", "paramListStr", "[1]", "paggination", "1", "pagesize", "10",
                                 "calculatedTotalRows", "$N"}},
        {"report minutes", {"func", "getReportGridData", "paramListStr", "[1]", "groupingType", "minutes",
                            "groupingMinutesVal", "$N"}}};
    const QList<QPair<const char *, QByteArray>> numbers{
        {"out of range", "2147483648"}, {"past 2^32", "4294967297"}, {"hex", "0x1"},       {"exponent", "1e0"},
        {"fraction", "1.5"},            {"NaN", "NaN"},              {"a string with digits", "1st"}};
    // 10 calls times 7 numbers, less the 2 report rows skipped below, gives 68 rows.
    for (const auto &c : calls)
        for (const auto &n : numbers) {
            // Outside 1 to 60 the report's step reads as 10, however large the number.
            const QByteArray kind(n.first);
            if (c.second.at(1) == "getReportGridData" && (kind == "out of range" || kind == "past 2^32"))
                continue;
            // The expected reply depends on the call: the archive and report calls answer
            // "Parameters list error.", the user calls repeat the rejected value in their details,
            // the event deletion answers Query error, and only the poll-interval row has $N at
            // index 3 and gets the settings detail. The sessionEnabled and defaultAppState rows
            // keep the plain refusal. Index 3 is read before $N is replaced, which happens in the
            // test function.
            QByteArray reply = refused;
            if (c.second.at(1).startsWith("get"))
                reply = "{\"error\":true,\"message\":\"Parameters list error.\"}";
            else if (c.second.at(1) == "cfg_addNewUser")
                reply = "{\"error\":true,\"message\":\"User save error\",\"details\":\"Invalid permissions: " + n.second + "\"}";
            else if (c.second.at(1) == "cfg_editUser")
                reply = "{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid permissions: " + n.second + "\"}";
            else if (c.second.at(1) == "deleteLogsEnries")
                reply = queryError;
            else if (c.second.at(3) == "$N")
                reply = "{\"error\":true,\"message\":\"Settings save error\",\"details\":\"modbusPollInterval is not a "
                        "number: " + n.second + "\"}";
            QTest::addRow("%s, %s", c.first, n.first) << c.second << n.second << reply;
        }
    // Cut to 16 bits, these would turn the login off or start polling at start-up.
    QTest::newRow("save settings sessionEnabled past 16 bits") << calls.at(0).second << QByteArray("65536") << refused;
    // 65537 leaves 1 in its low 16 bits, 65536 leaves 0.
    QTest::newRow("save settings defaultAppState past 16 bits") << calls.at(1).second << QByteArray("65537") << refused;
    // The login reads rights as 16 bits: 65791 would log in as the administrator.
    QTest::newRow("add user permissions past 16 bits")
        << calls.at(2).second << QByteArray("65791")
        << QByteArray("{\"error\":true,\"message\":\"User save error\",\"details\":\"Invalid permissions: 65791\"}");
    // 65537 leaves 1 in its low 16 bits.
    QTest::newRow("edit user permissions past 16 bits")
        << calls.at(3).second << QByteArray("65537")
        << QByteArray("{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid permissions: 65537\"}");
}

// The settings, a user's rights, the events to delete and the archive page asked for are the
// numbers typed, or the call is refused with nothing stored or deleted.
void tst_ProgramCallParameters::settingsUsersAndLogNumbers()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, number);
    QFETCH(QByteArray, reply);
    QVERIFY(program());
    for (QByteArray &value : pairs)
        value.replace("$N", number);
    const QByteArray before = storeSnapshot();
    // The event log must hold a row 1, so a deletion that ran would change the dump.
    QVERIFY(before.contains("Logs:\n1|"));
    const Reply got = call(pairs);
    QCOMPARE(got.status, 200);
    // QVERIFY2 prints the body if the prefix does not match.
    QVERIFY2(got.body.startsWith(reply), got.body.constData());
    QCOMPARE(storeSnapshot(), before);
}

void tst_ProgramCallParameters::alarmListNumbers_data()
{
    QTest::addColumn<QByteArray>("alarm"); // one alarm of the list, as the page sends it

    // -2147483649 is one below the smallest signed 32-bit value and 0x100000001 is 2^32 + 1 in
    // hex; the last is the number as a quoted string.
    const QList<QPair<const char *, QByteArray>> numbers{{"out of range", "2147483648"},
                                                         {"past 2^32", "4294967297"},
                                                         {"below 32 bits", "-2147483649"},
                                                         {"hex past 2^32", "0x100000001"},
                                                         {"exponent", "1e10"},
                                                         {"infinite", "Infinity"},
                                                         {"a string past 2^32", "'4294967298'"}};
    // 2 fields times 7 numbers gives 14 rows; each alarm is written as the page writes it, with
    // unquoted names and single-quoted values.
    for (const char *field : {"priority", "sedMailCond"})
        for (const auto &n : numbers)
            QTest::addRow("%s %s", field, n.first)
                << QByteArray("{name:'hot',exp_on:'1',exp_off:'0',") + field + ':' + n.second + '}';
}

// Held as its low 32 bits, a priority or mail condition beyond 32 bits would be another one.
void tst_ProgramCallParameters::alarmListNumbers()
{
    QFETCH(QByteArray, alarm);
    QVERIFY(program());
    const QByteArray before = storeSnapshot();
    // A valid alarm comes first, so an unchanged store shows that the whole list is refused, not
    // saved up to the bad entry.
    const Reply got = call({"func", "cfg_saveAlarmsCfg", "cfg", "[{name:'kept',exp_on:'1'}," + alarm + "]"});
    QCOMPARE(got.body, QByteArray("{\"error\":true,\"message\":\"Query error\"}"));
    QCOMPARE(storeSnapshot(), before);
}

void tst_ProgramCallParameters::exportChoice_data()
{
    // "-" marks a row with no query, since an empty value would still send withArchive=.
    QTest::addColumn<QByteArray>("withArchive"); // "-": absent
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("file"); // the attachment's name, empty for none

    const QByteArray script = "attachment; filename=Dalvoren_cfg.sql";
    const QByteArray backup = "attachment; filename=db_backup.sqlite";
    // A missing value and one with no digits both give the script; a decimal value gives the
    // backup, and the other forms are refused with 400 and no attachment.
    QTest::newRow("absent") << QByteArray("-") << 200 << script;
    QTest::newRow("no number") << QByteArray("abc") << 200 << script;
    QTest::newRow("one") << QByteArray("1") << 200 << backup;
    // 4294967296 is 2^32, which would be 0 if cut to 32 bits.
    QTest::newRow("past 2^32 is not 0") << QByteArray("4294967296") << 200 << backup;
    QTest::newRow("hex") << QByteArray("0x1") << 400 << QByteArray();
    QTest::newRow("exponent") << QByteArray("1e0") << 400 << QByteArray();
    QTest::newRow("fraction") << QByteArray("0.5") << 400 << QByteArray();
    QTest::newRow("NaN") << QByteArray("NaN") << 400 << QByteArray();
    QTest::newRow("a string with digits") << QByteArray("1st") << 400 << QByteArray();
}

// The export sends what was asked for: the script, the backup, or nothing.
void tst_ProgramCallParameters::exportChoice()
{
    QFETCH(QByteArray, withArchive);
    QFETCH(int, status);
    QFETCH(QByteArray, file);
    QVERIFY(program());
    // The export is its own page, so the query is built here instead of through call().
    const QString query = withArchive == "-" ? QString() : QStringLiteral("?withArchive=") + QString::fromLatin1(withArchive);
    const Reply got = curl(m_app->url(QStringLiteral("exportConfig.html") + query));
    QCOMPARE(got.status, status);
    QCOMPARE(got.header("Content-Disposition"), file);
    // "SQLite format 3" starts an SQLite database file; the script must hold INSERT statements,
    // and a refusal must have an empty body.
    if (file.endsWith(".sqlite"))
        QVERIFY(got.body.startsWith("SQLite format 3"));
    else if (file.isEmpty())
        QCOMPARE(got.body, QByteArray());
    else
        QVERIFY(got.body.contains("INSERT INTO"));
}

void tst_ProgramCallParameters::parameterGivenTwice_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs");
    QTest::addColumn<QByteArray>("reply"); // the reply starts with these bytes

    using L = QList<QByteArray>;
    const QByteArray refused = "{\"error\":true,\"message\":\"Parameters error\"}";
    // The common end of the detailed messages, appended after each field's "Invalid ...: " prefix.
    const QByteArray twice = "given twice with different values\"}";
    // Rows differ in reply: most refuse with "Parameters error", the user calls give a detail
    // naming the field, and the alarm, event, archive, report and show-time calls answer with
    // their own errors.
    QTest::newRow("settings: poll interval")
        << L{"func", "cfg_saveSetting", "modbusPollInterval", "1000", "modbusPollInterval", "2", "modbusIterDelay",
             "10"}
        << refused;
    QTest::newRow("settings: pause")
        << L{"func", "cfg_saveSetting", "modbusPollInterval", "1000", "modbusIterDelay", "10", "modbusIterDelay", "0"}
        << refused;
    // Rights 1 and then 255 for the same new user.
    QTest::newRow("add user: rights")
        << L{"func", "cfg_addNewUser", "username", "bob", "permissions", "1", "permissions", "255"}
        << "{\"error\":true,\"message\":\"User save error\",\"details\":\"Invalid permissions: " + twice;
    QTest::newRow("add user: name")
        << L{"func", "cfg_addNewUser", "username", "bob", "username", "eve", "permissions", "1"}
        << "{\"error\":true,\"message\":\"User save error\",\"details\":\"Invalid username: " + twice;
    // Two different ids, 2 and 1, for one edit.
    QTest::newRow("edit user: id") << L{"func", "cfg_editUser", "id",  "2",           "id",
                                        "1",    "username",     "bob", "permissions", "1"}
                                   << "{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid id: " + twice;
    QTest::newRow("set password: id") << L{"func", "cfg_setUserPass", "id", "2", "id", "1", "password", "x"}
                                      << "{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid id: " +
                                             twice;
    QTest::newRow("set password: password")
        << L{"func", "cfg_setUserPass", "id", "1", "password", "x", "password", "y"}
        << "{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid password: " + twice;
    QTest::newRow("remove user: id") << L{"func", "cfg_removeUser", "id", "2", "id", "1"}
                                     << "{\"error\":true,\"message\":\"Query error\",\"details\":\"Invalid id: " +
                                            twice;
    QTest::newRow("edit view: id") << L{"func", "cfg_editView", "id", "2", "id", "1", "name", "porch"} << refused;
    QTest::newRow("remove view: id") << L{"func", "cfg_removeView", "id", "2", "id", "1"} << refused;
    QTest::newRow("add view: name") << L{"func", "cfg_addNewView", "name", "porch", "name", "yard"} << refused;
    // updateViewsTimes refuses with the bare body "false".
    QTest::newRow("views' show times") << L{"func",           "updateViewsTimes", "viewsTimes",
                                            "{\"1\":\"20\"}", "viewsTimes",       "{\"1\":\"30\"}"}
                                       << QByteArray("false");
    QTest::newRow("add tcp connection: address")
        << L{"func", "cfg_addNewTcpConnection", "ip", "127.0.0.5", "ip", "127.0.0.6"} << refused;
    QTest::newRow("edit serial connection: port")
        << L{"func", "cfg_editSerialConnection", "id", "1", "serialPort", "P1", "serialPort", "P7"} << refused;
    // An empty block list and then one block.
    QTest::newRow("add device: read blocks") << L{"func",           "cfg_addNewDevice",          "readIterations", "[]",
                                                  "readIterations", "[{regAddr:1,valuesCnt:2}]", "parameters",     "[]"}
                                             << refused;
    // A full device edit whose only conflict is the parameter list, first one parameter and then
    // none.
    QTest::newRow("edit device: parameters") << L{"func",
                                                  "cfg_editDevice",
                                                  "id",
                                                  "1",
                                                  "connectionType",
                                                  "tcp",
                                                  "idOfConnection",
                                                  "1",
                                                  "isActive",
                                                  "0",
                                                  "readIterations",
                                                  "[{regAddr:1,valuesCnt:2}]",
                                                  "parametersChanged",
                                                  "1",
                                                  "parameters",
                                                  "[{regAddr:1}]",
                                                  "parameters",
                                                  "[]"}
                                             << refused;
    // A list of one alarm and then an empty list.
    QTest::newRow("alarms") << L{"func", "cfg_saveAlarmsCfg", "cfg", "[{name:'a',exp_on:'1'}]", "cfg", "[]"}
                            << QByteArray("{\"error\":true,\"message\":\"Query error\"}");
    QTest::newRow("SMTP: server") << L{"func",      "cfg_saveSMTPSetting", "serverName",
                                       "a.example", "serverName",          "b.example"}
                                  << refused;
    // Two different start dates for one deletion.
    QTest::newRow("delete events: start")
        << L{"func", "deleteLogsEnries", "eventsType", "10", "startDate", "2000-01-01", "startDate", "2999-01-01"}
        << QByteArray("{\"error\":true,\"message\":\"Query error\"}");
    QTest::newRow("archive: parameter list")
        << L{"func", "getArchGridData", "paramListStr", "[1]", "paramListStr", "[2]"}
        << QByteArray("{\"error\":true,\"message\":\"Parameters list error.\"}");
    QTest::newRow("report: grouping")
        << L{"func", "getReportGridData", "paramListStr", "[1]", "groupingType", "hours", "groupingType", "days"}
        << QByteArray("{\"error\":true,\"message\":\"Parameters list error.\"}");
    // A serial and a TCP line for one device test.
    QTest::newRow("device test: kind of line")
        << L{"func", "pingDevice", "type", "serial", "type", "tcp", "ip", "127.0.0.1", "portTCP", "1", "timeout", "300"}
        << refused;
    // The same value twice is one value.
    QTest::newRow("edit view: the same id twice")
        << L{"func", "cfg_editView", "id", "1", "id", "1", "name", "hall", "width", "5"}
        << QByteArray("{\"success\":true}");
}

// A name given twice with different values is refused as the call's numbers are: which of the
// two the page meant is a guess, and the one added last may be a row or a right nobody chose.
void tst_ProgramCallParameters::parameterGivenTwice()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QVERIFY(program());
    // Both dumps together; the one success row, the same id twice, still leaves them equal because
    // it stores the name and width program() gave view 1.
    const QByteArray before = snapshot() + storeSnapshot();
    const Reply got = call(pairs);
    QCOMPARE(got.status, 200);
    QVERIFY2(got.body.startsWith(reply), got.body.constData());
    QCOMPARE(snapshot() + storeSnapshot(), before);
}

// Builds main() on a QCoreApplication with no GUI; the .moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_ProgramCallParameters)
#include "tst_ProgramCallParameters.moc"
