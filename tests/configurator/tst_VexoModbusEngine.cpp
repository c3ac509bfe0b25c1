/*
 * Tests vexo::ModbusEngine end to end against Python Modbus peer processes, over TCP and over
 * pseudo-terminal RTU lines. Each test checks the JSON reply byte for byte, then what the peer
 * holds, counted or logged. initTestCase points the settings store and working directory into a
 * temporary home and starts two shared peers: a table server and a scripted peer with 32-bit
 * registers and a fixed identification reply. init empties the settings, drops EXTRA_SERIAL_PORTS,
 * clears captured debug lines and sends RESET to both peers before every test. Data-driven rows
 * are flat name/value lists that the tests insert into a t_GetArray before calling the engine.
 */
#include "configurator/ModbusEngine.h"
#include "SerialPortList.h"

#include "../platform/ModbusPeer.h"
#include "JsonReply.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace ModbusPeer;
using vexo::ModbusEngine;

namespace {

// Builds a request map by calling insert once per pair, in the order given. The tests insert
// repeated names with the same call, so this helper is not used where a name must appear twice.
t_GetArray params(std::initializer_list<std::pair<const char *, QByteArray>> list)
{
    t_GetArray map;
    for (const auto &item : list)
        map.insert(item.first, item.second);
    return map;
}

// Debug messages captured by recordDebug. init clears them, and some tests clear them again
// between calls so that each comparison sees only the retry lines of one engine call.
QStringList g_debugLines;
// Holds the handler that was active before recordDebug was installed. Every message is still
// forwarded to it, and cleanupTestCase puts it back.
QtMessageHandler g_previousHandler = nullptr;

void recordDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only plain debug messages in Qt's "default" category are kept, which is where qDebug without
    // a logging category goes. Warnings and messages from named categories never reach the
    // retry-line comparisons.
    if (type == QtDebugMsg && QByteArray(context.category) == "default")
        g_debugLines << message;
    // Forwarding keeps the normal test output intact while lines are being recorded.
    g_previousHandler(type, context, message);
}

// The registers of a unit as the peer holds them.
QList<int> peerRegisters(PeerProcess &peer, int unit, int address, int count)
{
    // Sends "GET <unit> hr <address> <count>" and takes the words of the VALUE answer.
    // QString::toInt turns any word that is not a number into 0.
    QList<int> values;
    const QStringList words =
        ask(peer, QByteArray("GET ") + QByteArray::number(unit) + " hr " + QByteArray::number(address) + ' ' +
                      QByteArray::number(count),
            "VALUE");
    for (const QString &w : words)
        values << w.toInt();
    return values;
}

// Sets one holding register per SET command, at consecutive addresses. It stops at the first
// command tell reports as failed and returns false, and the registers already set keep their new
// values.
bool setPeerRegisters(PeerProcess &peer, int unit, int address, const QList<int> &values)
{
    for (int i = 0; i < values.size(); ++i)
        if (!tell(peer, QByteArray("SET ") + QByteArray::number(unit) + " hr " + QByteArray::number(address + i) +
                            ' ' + QByteArray::number(values.at(i))))
            return false;
    return true;
}

} // namespace

// The two peers live for the whole run and are only RESET between tests. Tests that need a
// differently started peer, such as the RTU ones or identificationBytes, start their own local
// PeerProcess.
class tst_VexoModbusEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void portSettingsByteExact();
    void portSettingsAfterTcpDisconnect();
    void connectTable_data();
    void connectTable();
    void connectSavesSettings();
    void refusedSlaveReachesNoDevice();
    void readDecodesPeerRegisters_data();
    void readDecodesPeerRegisters();
    void writeEncodesPeerRegisters_data();
    void writeEncodesPeerRegisters();
    void wideRegisters_data();
    void wideRegisters();
    void largestSingle_data();
    void largestSingle();
    void givenTwice_data();
    void givenTwice();
    void parameterCheckOrder_data();
    void parameterCheckOrder();
    void pairedValuesAreNeverTorn();
    void silentUnitIsOneRequest();
    void exceptionReplyIsRetriedThreeTimes();
    void shortWideReplyIsRetried();
    void identification();
    void identificationBytes_data();
    void identificationBytes();
    void identificationMismatchRetries();
    void serialTimeoutIsApplied();
    void crcErrorsOverRtuAreRetried();
    void failedSerialReconnectNamesTheRequestFailure();
    void loaderPortNumber_data();
    void loaderPortNumber();

private:
    QByteArray connectTcp(ModbusEngine &engine, PeerProcess &peer, int slave = 1);
    // Gives every RTU test a fresh pty pair and a peer on its far end. With no extra arguments the
    // peer is the table server; otherwise it is the scripted peer with those arguments.
    bool startRtu(PtyPair &pty, PeerProcess &peer, const QStringList &extra = {});
    // Serial connect with baudRate index 3 and mode 3, which kTables shows as 9600 and RTU 8N1.
    QByteArray connectSerial(ModbusEngine &engine, const QString &port, int timeout = 1000, int slave = 1);

    // Holds the config directory, the process's working directory and every pty directory, so
    // nothing the engine saves lands outside it.
    QTemporaryDir m_home;
    QString m_table;
    // Counter that gives each startRtu call its own pty-N directory, so pty names never clash
    // within one run.
    int m_ptys = 0;
    // Table server that answers units 1 and 2, where register a holds the value a for a from 0 to
    // 999. Any other unit gets no answer.
    PeerProcess m_server;
    // Scripted peer with 32-bit registers 0 to 299 holding their own address. Its identification
    // bytes are the ones identification and identificationMismatchRetries expect back.
    PeerProcess m_scripted;
};

void tst_VexoModbusEngine::initTestCase()
{
    // Everything below depends on the temporary home existing, so the test case stops here if it
    // could not be made.
    QVERIFY(m_home.isValid());
    // The native settings store and the working directory of this process only.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    QDir::setCurrent(m_home.path());
    // The organization and application names, together with XDG_CONFIG_HOME, decide where a
    // default QSettings file lives. connectSavesSettings checks that this place is under m_home.
    QCoreApplication::setOrganizationName(QStringLiteral("Other"));
    QCoreApplication::setApplicationName(QStringLiteral("Vexo"));
    // A static setting, so it covers every engine the tests create. With a zero pause, retry
    // counts and the serial time-out measurement are not slowed or skewed.
    ModbusEngine::setRequestPauseMs(0);
    // Installed before any engine runs, so retry lines from the first test are captured too.
    g_previousHandler = qInstallMessageHandler(recordDebug);

    // A single run of 1000 registers from address 0 holds value a at address a. A read at address
    // 3 of 2 values gives [3,4], and address 5000 is outside the table and draws an exception
    // reply.
    QJsonArray hr;
    for (int a = 0; a < 1000; ++a)
        hr.append(a);
    const QJsonObject table{{"1", QJsonObject{{"hr", QJsonObject{{"0", hr}}}}},
                            {"2", QJsonObject{{"hr", QJsonObject{{"0", hr}}}}}};
    // Compact JSON is passed on the command line and kept in m_table, so startRtu can start an RTU
    // server with the same table.
    m_table = QString::fromUtf8(QJsonDocument(table).toJson(QJsonDocument::Compact));
    QVERIFY(m_server.startPython(TestEnv::testFile("peers/modbus_server.py"), {"--table", m_table}));
    QJsonObject regs;
    // With register a holding a, a 32-bit read of 3 values at address 10 gives [10,11,12], as
    // shortWideReplyIsRetried expects.
    for (int a = 0; a < 300; ++a)
        regs.insert(QString::number(a), double(a));
    QVERIFY(m_scripted.startPython(TestEnv::testFile("peers/modbus_scripted.py"),
                                   {"--regs32", QString::fromUtf8(QJsonDocument(regs).toJson(QJsonDocument::Compact)),
                                    "--ident", "05ff41427e0a"}));
}

void tst_VexoModbusEngine::init()
{
    // Clearing and syncing writes the empty store to disk. Tests that open the file directly in
    // IniFormat then see only what the engine saved during that test.
    QSettings().clear();
    QSettings().sync();
    // A pty exported by an earlier test would otherwise stay in the engine's port list.
    qunsetenv("EXTRA_SERIAL_PORTS");
    g_debugLines.clear();
    // Puts back any failure counters, register values and request counts left by the previous test
    // in both shared peers.
    QVERIFY(tell(m_server, "RESET"));
    QVERIFY(tell(m_scripted, "RESET"));
}

void tst_VexoModbusEngine::cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

QByteArray tst_VexoModbusEngine::connectTcp(ModbusEngine &engine, PeerProcess &peer, int slave)
{
    // No "func" needed beyond "connect"; connectTable shows the engine accepts a TCP connect
    // without it.
    return engine.connectModbus(params({{"func", "connect"},
                                        {"connType", "tcp"},
                                        {"ipAddres_tcp", "127.0.0.1"},
                                        {"slaveID", QByteArray::number(slave)},
                                        {"port_tcp", peer.readyWords().value(0).toLatin1()},
                                        {"timeout", "1000"}}));
}

bool tst_VexoModbusEngine::startRtu(PtyPair &pty, PeerProcess &peer, const QStringList &extra)
{
    // The counter is incremented before use, so the first directory is pty-1.
    const QString dir = m_home.path() + QStringLiteral("/pty-") + QString::number(++m_ptys);
    if (!QDir().mkpath(dir) || !pty.start(dir, QStringLiteral("ttyV7"), QStringLiteral("peer")))
        return false;
    // EXTRA_SERIAL_PORTS is how the tests make the engine's port list include the pty's near end.
    // The peer always gets the far end through --rtu.
    qputenv("EXTRA_SERIAL_PORTS", QFile::encodeName(pty.a));
    // Both branches append --rtu with the far end, so the scripted peer also serves RTU when extra
    // arguments are given.
    return peer.startPython(extra.isEmpty() ? TestEnv::testFile("peers/modbus_server.py")
                                            : TestEnv::testFile("peers/modbus_scripted.py"),
                            (extra.isEmpty() ? QStringList{"--table", m_table} : extra) + QStringList{"--rtu", pty.b});
}

QByteArray tst_VexoModbusEngine::connectSerial(ModbusEngine &engine, const QString &port, int timeout, int slave)
{
    return engine.connectModbus(params({{"func", "connect"},
                                        {"connType", "serial"},
                                        {"portSelect", port.toUtf8()},
                                        {"slaveID", QByteArray::number(slave)},
                                        {"baudRate", "3"},
                                        {"mode", "3"},
                                        {"timeout", QByteArray::number(timeout)}}));
}

// Builds the "ports" members as the engine should, "index":{"portName":...,"friendName":...}
// joined by commas, from whatever SerialPortList reports here. This keeps the byte comparison
// independent of the machine's real ports.
static QString expectedPorts()
{
    QString ports;
    const QList<SerialPortList::Port> list = SerialPortList::getPorts();
    for (int i = 0; i < list.size(); ++i)
        ports += QStringLiteral("%1\"%2\":{\"portName\":%3,\"friendName\":%4}")
                     .arg(i ? QStringLiteral(",") : QString())
                     .arg(i)
                     .arg(JsonReply::quoted(list.at(i).portName), JsonReply::quoted(list.at(i).friendName));
    return ports;
}

// The fixed baud and mode tables that sit between "ports" and "userSettings" in the reply.
// connect's baudRate and mode parameters are indexes into these tables.
static const char kTables[] =
    "\"baudRate\":{\"0\":\"1200\",\"1\":\"2400\",\"2\":\"4800\",\"3\":\"9600\",\"4\":\"19200\",\"5\":\"38400\","
    "\"6\":\"57600\",\"7\":\"115200\",\"8\":\"230400\",\"9\":\"256000\",\"10\":\"1000000\"},"
    "\"mode\":{\"0\":\"RTU 8N2\",\"1\":\"RTU 8E1\",\"2\":\"RTU 8O1\",\"3\":\"RTU 8N1\"},";

void tst_VexoModbusEngine::portSettingsByteExact()
{
    // Names that would break the reply if they went in raw.
    qputenv("EXTRA_SERIAL_PORTS", "/tmp/we\"ird\\port:/tmp/ttyX1");
    ModbusEngine engine;
    const QByteArray reply = engine.getPortSettings();
    // With an empty store these are the defaults the engine reports: port "0", slave 1, baud index
    // 0, mode 3, 1000 ms, the TCP address and port shown, serial, not connected.
    QCOMPARE(QString::fromUtf8(reply),
             QStringLiteral("{\"ports\":{") + expectedPorts() + QStringLiteral("},") + QLatin1String(kTables) +
                 QStringLiteral("\"userSettings\":{\"port\":\"0\",\"slaveID\":1,\"baudRate\":0,\"mode\":3,"
                                "\"timeout\":1000,\"tcpIp\":\"192.168.1.100\",\"tcpPort\":502,"
                                "\"connectionType\":\"serial\",\"isConnected\":false}}"));
    // The ':' in the variable splits it into two paths. The first comes back with both its quote
    // and its backslash escaped, and its friendly name is the same path.
    QVERIFY(reply.contains("{\"portName\":\"/tmp/we\\\"ird\\\\port\",\"friendName\":\"/tmp/we\\\"ird\\\\port\"}"));
    QVERIFY(!QJsonDocument::fromJson(reply).isNull());

    // A hand-edited store with text where numbers belong still answers JSON.
    QSettings settings;
    // "7}" is not a number, so the reply falls back to slave id 1 rather than copying the text.
    // The quoted port name is escaped instead of breaking the JSON.
    settings.setValue("slaveID", "7}");
    settings.setValue("portName", "COM\"1");
    settings.sync();
    const QByteArray edited = engine.getPortSettings();
    QVERIFY(edited.contains("\"port\":\"COM\\\"1\",\"slaveID\":1,"));
    QVERIFY(!QJsonDocument::fromJson(edited).isNull());
}

void tst_VexoModbusEngine::portSettingsAfterTcpDisconnect()
{
    ModbusEngine engine;
    // Slave 2 is one of the two units the table server answers.
    QCOMPARE(connectTcp(engine, m_server, 2), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    QVERIFY(engine.getPortSettings().endsWith("\"connectionType\":\"tcp\",\"isConnected\":true}}"));
    QCOMPARE(engine.disconnectModbus(), QByteArray("{\"ok\":\"Disconnected\"}"));
    const QByteArray port = m_server.readyWords().value(0).toLatin1();
    // After disconnecting, userSettings keeps what the TCP connect saved (slave 2, the address,
    // the peer's port) with isConnected false.
    QVERIFY(engine.getPortSettings().endsWith("\"userSettings\":{\"port\":\"0\",\"slaveID\":2,\"baudRate\":0,"
                                              "\"mode\":3,\"timeout\":1000,\"tcpIp\":\"127.0.0.1\",\"tcpPort\":" +
                                              port + ",\"connectionType\":\"tcp\",\"isConnected\":false}}"));

    // A quote in the address is saved by the failed connect and escaped in the reply.
    const QByteArray failed = engine.connectModbus(params({{"connType", "tcp"},
                                                           {"ipAddres_tcp", "1.2\"3"},
                                                           {"slaveID", "1"},
                                                           {"port_tcp", "502"},
                                                           {"timeout", "200"}}));
    // The connect fails, yet the address is already saved, so the next settings reply must escape
    // it.
    QCOMPARE(failed, QByteArray("{\"error\":\"Could not connect to Modbus TCP!\"}"));
    const QByteArray reply = engine.getPortSettings();
    QVERIFY(reply.contains("\"timeout\":200,\"tcpIp\":\"1.2\\\"3\",\"tcpPort\":502,"));
    QVERIFY(!QJsonDocument::fromJson(reply).isNull());
    // A failed connect leaves the engine disconnected, so a read is refused without reaching any
    // device.
    QCOMPARE(engine.readRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}}), 0),
             QByteArray("{\"error\":\"Not connected\"}"));
}

void tst_VexoModbusEngine::connectTable_data()
{
    // In the rows, $PTY, $PORT and $WRAPPED_PORT stand for the row's pty path, the table server's
    // port and that port plus 65536; connectTable replaces them.
    QTest::addColumn<QList<QByteArray>>("pairs"); // name, value, name, value...
    QTest::addColumn<QByteArray>("reply");

    const QByteArray input = "{\"error\":\"Input parameters error!\"}";
    const QByteArray serialOk = "{\"ok\":\"Connected with serial port.\"}";
    auto serial = [](const QByteArray &port, const QByteArray &baud, const QByteArray &mode, const QByteArray &timeout,
                     const QByteArray &slave = "1") {
        return QList<QByteArray>{"func", "connect", "connType", "serial", "portSelect", port, "slaveID", slave,
                                 "baudRate", baud, "mode", mode, "timeout", timeout};
    };
    // Without connType the engine cannot choose a transport and reports an input error.
    QTest::newRow("connType missing") << QList<QByteArray>{"func", "connect", "ipAddres_tcp", "127.0.0.1"} << input;
    // connType is matched without regard to case.
    QTest::newRow("TCP in capitals is TCP") << QList<QByteArray>{"connType", "TCP", "ipAddres_tcp", "127.0.0.1", "slaveID",
                                                                 "1", "port_tcp", "$PORT", "timeout", "500"}
                                            << QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}");
    // All five serial parameters are present but connType is not, so this is still an input error.
    QTest::newRow("serial with exactly five entries")
        << QList<QByteArray>{"portSelect", "$PTY", "slaveID", "1", "baudRate", "3", "mode", "3", "timeout", "100"}
        << input;
    // Index 10 is the top of the baud table, 1000000, and a pty accepts it.
    QTest::newRow("baud index 10") << serial("$PTY", "10", "3", "1000") << serialOk;
    // Index 9 passes the range check, but opening the port at 256000 fails, which gives a
    // different error from an index outside the table.
    QTest::newRow("baud index 9: 256000 cannot be set") << serial("$PTY", "9", "3", "1000")
                                                        << QByteArray("{\"error\":\"Could not connect to serial port!\"}");
    QTest::newRow("baud index 11") << serial("$PTY", "11", "3", "1000") << QByteArray("{\"error\":\"Baud rate error!\"}");
    QTest::newRow("baud index -1") << serial("$PTY", "-1", "3", "1000") << QByteArray("{\"error\":\"Baud rate error!\"}");
    // Modes 0 and 7 both connect. A mode outside the four listed in kTables is not refused at
    // connect time.
    QTest::newRow("mode 0") << serial("$PTY", "3", "0", "1000") << serialOk;
    QTest::newRow("mode 7") << serial("$PTY", "3", "7", "1000") << serialOk;
    // "ttyV" is only part of the pty's name, ttyV1, and still selects it.
    QTest::newRow("port found by containment") << serial("ttyV", "3", "3", "1000") << serialOk;
    QTest::newRow("port not listed") << serial("/dev/nothing-here", "3", "3", "1000")
                                     << QByteArray("{\"error\":\"Selected serial port not found.\"}");
    // An empty name is an input error, not "not found", even though every name would contain it.
    QTest::newRow("empty port matches none") << serial("", "3", "3", "1000") << input;
    // A zero time-out and a slave id of 300 are each refused before any port is opened.
    QTest::newRow("time-out 0") << serial("$PTY", "3", "3", "0") << input;
    QTest::newRow("slave id 300") << serial("$PTY", "3", "3", "1000", "300") << input;
    QTest::newRow("tcp time-out 0") << QList<QByteArray>{"connType", "tcp", "ipAddres_tcp", "127.0.0.1", "slaveID", "1",
                                                         "port_tcp", "$PORT", "timeout", "0"}
                                    << input;
    // TCP refuses slave id 256 and a zero time-out the same way.
    QTest::newRow("tcp slave id 256") << QList<QByteArray>{"connType", "tcp", "ipAddres_tcp", "127.0.0.1", "slaveID",
                                                           "256", "port_tcp", "$PORT", "timeout", "100"}
                                      << input;
    // The peer's port plus 65536, cut to 16 bits, would reach the live peer. Refusing it shows the
    // port is range-checked rather than truncated.
    QTest::newRow("tcp port beyond 16 bits") << QList<QByteArray>{"connType", "tcp", "ipAddres_tcp", "127.0.0.1", "slaveID",
                                                                  "1", "port_tcp", "$WRAPPED_PORT", "timeout", "500"}
                                             << input;
    QTest::newRow("tcp port 0") << QList<QByteArray>{"connType", "tcp", "ipAddres_tcp", "127.0.0.1", "slaveID", "1",
                                                     "port_tcp", "0", "timeout", "500"}
                                << input;
}

void tst_VexoModbusEngine::connectTable()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QTemporaryDir dir;
    PtyPair pty;
    // Each row gets its own pty named ttyV1 in a fresh directory, so "ttyV" matches exactly one
    // listed port.
    QVERIFY(pty.start(dir.path(), QStringLiteral("ttyV1"), QStringLiteral("other")));
    qputenv("EXTRA_SERIAL_PORTS", QFile::encodeName(pty.a));
    t_GetArray map;
    // i + 1 < size means a trailing name with no value is ignored.
    for (int i = 0; i + 1 < pairs.size(); i += 2) {
        QByteArray value = pairs.at(i + 1);
        value.replace("$PTY", QFile::encodeName(pty.a));
        // The peer's port plus 65536: the same port once cut to 16 bits.
        value.replace("$WRAPPED_PORT", QByteArray::number(m_server.readyWords().value(0).toInt() + 65536));
        value.replace("$PORT", m_server.readyWords().value(0).toLatin1());
        map.insert(pairs.at(i), value);
    }
    ModbusEngine engine;
    QCOMPARE(engine.connectModbus(map), reply);
    const bool connected = reply.startsWith("{\"ok\"");
    // isConnected in the settings reply must follow whether the connect succeeded.
    QCOMPARE(engine.getPortSettings().endsWith(connected ? "\"isConnected\":true}}" : "\"isConnected\":false}}"), true);
}

void tst_VexoModbusEngine::connectSavesSettings()
{
    QTemporaryDir dir;
    PtyPair pty;
    // A pty named ttyUSB3 gives the loader port number 3, which is checked after the successful
    // connect.
    QVERIFY(pty.start(dir.path(), QStringLiteral("ttyUSB3"), QStringLiteral("other")));
    qputenv("EXTRA_SERIAL_PORTS", QFile::encodeName(pty.a));
    ModbusEngine engine;
    // The store is read back directly as an INI file from the default location, which must be
    // under the temporary home.
    const QString store = QSettings().fileName();
    QVERIFY(store.startsWith(m_home.path()));

    // A failed connect keeps what was saved before the failure: the loader's port number only.
    QCOMPARE(engine.connectModbus(params({{"func", "connect"}, {"connType", "serial"}, {"portSelect", "COM12"},
                                          {"slaveID", "4"}, {"baudRate", "3"}, {"mode", "1"}, {"timeout", "700"}})),
             QByteArray("{\"error\":\"Selected serial port not found.\"}"));
    {
        QSettings s(store, QSettings::IniFormat);
        // Only the number taken from COM12 was saved before the port lookup failed; none of slave
        // id, baud, mode or time-out reached the store.
        QCOMPARE(s.allKeys(), QStringList{"Selected_Port"});
        QCOMPARE(s.value("Selected_Port").toString(), QStringLiteral("12"));
    }
    QCOMPARE(engine.connectModbus(params({{"func", "connect"}, {"connType", "serial"}, {"portSelect", pty.a.toUtf8()},
                                          {"slaveID", "4"}, {"baudRate", "5"}, {"mode", "1"}, {"timeout", "700"}})),
             QByteArray("{\"ok\":\"Connected with serial port.\"}"));
    QSettings s(store, QSettings::IniFormat);
    // A successful serial connect saves exactly these six keys, and Selected_Port now comes from
    // the pty's name.
    QCOMPARE(s.allKeys(), (QStringList{"Selected_Port", "baudRate", "mode", "portName", "slaveID", "timeout"}));
    QCOMPARE(s.value("Selected_Port").toString(), QStringLiteral("3"));
    QCOMPARE(s.value("portName").toString(), pty.a);
    QCOMPARE(s.value("slaveID").toInt(), 4);
    QCOMPARE(s.value("baudRate").toInt(), 5);
    QCOMPARE(s.value("mode").toInt(), 1);
    QCOMPARE(s.value("timeout").toInt(), 700);

    // A failed TCP connect still saves address, port, slave id and time-out.
    QCOMPARE(engine.connectModbus(params({{"connType", "tcp"}, {"ipAddres_tcp", "127.0.0.1"}, {"slaveID", "9"},
                                          {"port_tcp", QByteArray::number(TestEnv::freeTcpPort())}, {"timeout", "300"}})),
             QByteArray("{\"error\":\"Could not connect to Modbus TCP!\"}"));
    // s was opened before the engine wrote again. sync rereads the file so the new TCP values are
    // visible.
    s.sync();
    QCOMPARE(s.value("tcpIp").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(s.value("slaveID").toInt(), 9);
    QCOMPARE(s.value("timeout").toInt(), 300);
    // The failed TCP connect saved no connection type, so the reply still says serial.
    QVERIFY(engine.getPortSettings().endsWith("\"connectionType\":\"serial\",\"isConnected\":false}}"));
}

void tst_VexoModbusEngine::refusedSlaveReachesNoDevice()
{
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server, 1), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // A store edited to a slave id the library refuses: nothing is sent to the last one set.
    QSettings().setValue("slaveID", 300);
    const t_GetArray read = params({{"regAddr", "0"}, {"valuesCnt", "2"}});
    // The engine takes the slave id from the store at each request. 300 is refused as an input
    // error by read, write and identify alike.
    QCOMPARE(engine.readRegisters(read, 0), QByteArray("{\"error\":\"Input parameters error!\"}"));
    QCOMPARE(engine.writeRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}, {"regVals", "[1]"}}), 0),
             QByteArray("{\"error\":\"Input parameters error!\"}"));
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"error\":\"Input parameters error!\"}"));
    // Zero requests at the peer means the refusal came before anything was sent.
    QCOMPARE(count(m_server), 0);
    QSettings().setValue("slaveID", 1);
    // With slave 1 stored again, the same read reaches the peer once and gets the table values at
    // 0 and 1.
    QCOMPARE(engine.readRegisters(read, 0), QByteArray("[0,1]"));
    QCOMPARE(count(m_server), 1);
}

void tst_VexoModbusEngine::readDecodesPeerRegisters_data()
{
    // Rows give the registers put at address 100 of unit 1, the extra parameters, the number of
    // values to read and the exact reply.
    QTest::addColumn<QList<int>>("registers");
    QTest::addColumn<QList<QByteArray>>("extra"); // name, value...
    QTest::addColumn<int>("values");
    QTest::addColumn<QByteArray>("reply");

    using L = QList<QByteArray>;
    // With no type the value is a signed 16-bit integer, so 65535 reads as -1.
    QTest::newRow("default is int of 16 bits") << QList<int>{65535} << L{} << 1 << QByteArray("[-1]");
    QTest::newRow("uint 16") << QList<int>{65535} << L{"regType", "uint"} << 1 << QByteArray("[65535]");
    QTest::newRow("several ints") << QList<int>{1, 2, 32768} << L{"regType", "int"} << 3 << QByteArray("[1,2,-32768]");
    // Type names are case-sensitive. "INT" is unknown and reads the raw unsigned register.
    QTest::newRow("unknown type, 16 bits") << QList<int>{65535} << L{"regType", "INT"} << 1 << QByteArray("[65535]");
    // A 32-bit int takes its low half from the first register: 2 + 1 × 65536 = 65538.
    QTest::newRow("int 32: first register low") << QList<int>{2, 1} << L{"valSize", "32"} << 1 << QByteArray("[65538]");
    QTest::newRow("int 32 negative") << QList<int>{0xFFFE, 0xFFFF} << L{"valSize", "32"} << 1 << QByteArray("[-2]");
    QTest::newRow("uint 32") << QList<int>{0xFFFE, 0xFFFF} << L{"regType", "uint", "valSize", "32"} << 1
                             << QByteArray("[4294967294]");
    // long reverses the order: 1 × 65536 + 2 = 65538 from registers 1, 2.
    QTest::newRow("long: first register high") << QList<int>{1, 2} << L{"regType", "long", "valSize", "32"} << 1
                                               << QByteArray("[65538]");
    QTest::newRow("float4321 12.5") << QList<int>{0x4148, 0} << L{"regType", "float4321", "valSize", "32"} << 1
                                    << QByteArray("[12.5]");
    // floatPrec sets the number of decimals, so 12.5 prints as 12.500.
    QTest::newRow("float1234 12.5 precision 3")
        << QList<int>{0, 0x4148} << L{"regType", "float1234", "valSize", "32", "floatPrec", "3"} << 1
        << QByteArray("[12.500]");
    // These two rows pin where output switches between fixed notation with two decimals and the
    // short exponent form, for two neighbouring singles.
    QTest::newRow("float4321 1e8 fixed") << QList<int>{0x4CBE, 0xBC20} << L{"regType", "float4321", "valSize", "32"} << 1
                                         << QByteArray("[100000000.00]");
    QTest::newRow("float4321 next single") << QList<int>{0x4CBE, 0xBC21} << L{"regType", "float4321", "valSize", "32"}
                                           << 1 << QByteArray("[1e+08]");
    QTest::newRow("float4321 short forms") << QList<int>{0x41AC, 0, 0x4974, 0x2400, 0xC2F6, 0xE979}
                                           << L{"regType", "float4321", "valSize", "32"} << 3
                                           << QByteArray("[21.5,1e+06,-123.456]");
    // NaN and both infinities have no JSON number, so each becomes null, in the short form and in
    // the fixed form alike.
    QTest::newRow("not finite is null") << QList<int>{0x7FC0, 0, 0x7F80, 0, 0xFF80, 0}
                                        << L{"regType", "float4321", "valSize", "32"} << 3
                                        << QByteArray("[null,null,null]");
    QTest::newRow("fixed form not finite is null") << QList<int>{0, 0x7FC0} << L{"regType", "float1234", "valSize", "32"}
                                                   << 1 << QByteArray("[null]");
}

void tst_VexoModbusEngine::readDecodesPeerRegisters()
{
    QFETCH(QList<int>, registers);
    QFETCH(QList<QByteArray>, extra);
    QFETCH(int, values);
    QFETCH(QByteArray, reply);
    QVERIFY(setPeerRegisters(m_server, 1, 100, registers));
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    t_GetArray map = params({{"regAddr", "100"}, {"valuesCnt", QByteArray::number(values)}});
    for (int i = 0; i + 1 < extra.size(); i += 2)
        map.insert(extra.at(i), extra.at(i + 1));
    // Read with unit 1 at address 100 and the row's parameters, and compared byte for byte.
    QCOMPARE(engine.readRegisters(map, 0), reply);
    // Puts back the table's own values (address a holding a) so later rows and tests read the
    // usual table. This only runs if the comparison above passed.
    QVERIFY(setPeerRegisters(m_server, 1, 100, QList<int>{100, 101, 102, 103, 104, 105}));
}

void tst_VexoModbusEngine::writeEncodesPeerRegisters_data()
{
    QTest::addColumn<QByteArray>("regVals");
    QTest::addColumn<QList<QByteArray>>("extra");
    QTest::addColumn<QList<int>>("registers");

    using L = QList<QByteArray>;
    // Values are parsed in a script-like way: a quoted '2', the hex 0x10 and -1 all work, and -1
    // is stored as its 16-bit pattern 65535.
    QTest::newRow("ints of 16 bits") << QByteArray("[1,'2',0x10,-1]") << L{} << QList<int>{1, 2, 16, 65535};
    QTest::newRow("int 16 of the bits of -1") << QByteArray("[65535,-32768]") << L{"regType", "int"}
                                              << QList<int>{65535, 32768};
    QTest::newRow("int 32, first register low") << QByteArray("[-2]") << L{"valSize", "32"} << QList<int>{0xFFFE, 0xFFFF};
    // 3e9 wraps to a 32-bit integer, keeping its bit pattern 0xB2D05E00. The low half 0x5E00 goes
    // first, as for any 32-bit int.
    QTest::newRow("ToInt32 of 3e9") << QByteArray("[3e9]") << L{"valSize", "32"} << QList<int>{0x5E00, 0xB2D0};
    QTest::newRow("uint 32 of -1") << QByteArray("[-1]") << L{"regType", "uint", "valSize", "32"}
                                   << QList<int>{0xFFFF, 0xFFFF};
    QTest::newRow("float4321 12.5") << QByteArray("[12.5]") << L{"regType", "float4321", "valSize", "32"}
                                    << QList<int>{0x4148, 0};
    QTest::newRow("float1234 12.5") << QByteArray("[12.5]") << L{"regType", "float1234", "valSize", "32"}
                                    << QList<int>{0, 0x4148};
    // Text values are parsed as numbers after trimming. ' -0 ' keeps the sign bit, giving 0x8000
    // 0.
    QTest::newRow("float from text") << QByteArray("['1e8',' -0 ']") << L{"regType", "float4321", "valSize", "32"}
                                     << QList<int>{0x4CBE, 0xBC20, 0x8000, 0};
    // A value list percent-encoded one extra time is decoded before it is parsed.
    QTest::newRow("percent-encoded once more") << QByteArray("%5B7%2C8%5D") << L{} << QList<int>{7, 8};
    // A hole between commas is an element with no value and is written as 0. A single trailing
    // comma adds nothing, as in a script array literal.
    QTest::newRow("a hole is undefined, written as 0") << QByteArray("[1,,3]") << L{} << QList<int>{1, 0, 3};
    QTest::newRow("a hole before the last comma") << QByteArray("[7,8,,]") << L{} << QList<int>{7, 8, 0};
    QTest::newRow("a last comma adds no element") << QByteArray("[7,8,]") << L{} << QList<int>{7, 8};
    // Holes in 32-bit rows take two zero registers each, so "[,-2,]" is two values and four
    // registers.
    QTest::newRow("holes of 32 bits") << QByteArray("[,-2,]") << L{"valSize", "32"} << QList<int>{0, 0, 0xFFFE, 0xFFFF};
    QTest::newRow("a hole as a float is 0") << QByteArray("[,12.5]") << L{"regType", "float4321", "valSize", "32"}
                                            << QList<int>{0, 0, 0x4148, 0};
}

void tst_VexoModbusEngine::writeEncodesPeerRegisters()
{
    QFETCH(QByteArray, regVals);
    QFETCH(QList<QByteArray>, extra);
    QFETCH(QList<int>, registers);
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // Any "32" in the extra list marks a 32-bit row, which halves the value count against the
    // register count.
    const bool wide = extra.contains("32");
    t_GetArray map = params({{"regAddr", "200"},
                             {"valuesCnt", QByteArray::number(wide ? registers.size() / 2 : registers.size())},
                             {"regVals", regVals}});
    for (int i = 0; i + 1 < extra.size(); i += 2)
        map.insert(extra.at(i), extra.at(i + 1));
    QCOMPARE(engine.writeRegisters(map, 0), QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    // The written registers are read straight from the peer, not through the engine, so decoding
    // cannot hide an encoding mistake.
    QCOMPARE(peerRegisters(m_server, 1, 200, registers.size()), registers);
}

void tst_VexoModbusEngine::wideRegisters_data()
{
    QTest::addColumn<quint32>("stored");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("read");
    // stored is the single 32-bit register value. written is what writing the read reply back
    // leaves in it, so reading and writing must invert each other.
    QTest::addColumn<QByteArray>("written"); // what writing `read` back stores, as the register's value

    // 1095237632 is 0x41480000, the stored value unchanged. 16712 is 0x4148, the float1234 value
    // with its halves swapped back as they were.
    QTest::newRow("float4321 as is, fixed") << quint32(0x41480000) << QByteArray("float4321") << QByteArray("[12.50]")
                                            << QByteArray("1095237632");
    QTest::newRow("float1234 swapped, short") << quint32(0x00004148) << QByteArray("float1234") << QByteArray("[12.5]")
                                              << QByteArray("16712");
    QTest::newRow("int") << quint32(0xFFFFFFFF) << QByteArray("int") << QByteArray("[-1]") << QByteArray("4294967295");
    QTest::newRow("uint") << quint32(0xFFFFFFFE) << QByteArray("uint") << QByteArray("[4294967294]")
                          << QByteArray("4294967294");
}

void tst_VexoModbusEngine::wideRegisters()
{
    QFETCH(quint32, stored);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, written);
    ModbusEngine engine;
    // The scripted peer holds 32-bit registers, which the table server does not.
    QCOMPARE(connectTcp(engine, m_scripted), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    const t_GetArray write0 = params({{"regAddr", "5"}, {"valuesCnt", "1"}, {"regType", type}, {"regSize", "32"},
                                      {"valSize", "32"}, {"regVals", "[" + QByteArray::number(double(stored)) + "]"}});
    // Seed the register through a plain uint write, check it in the peer, then read it typed.
    t_GetArray seed = write0;
    seed.replace("regType", "uint");
    seed.replace("regVals", "[" + QByteArray::number(stored) + "]");
    QCOMPARE(engine.writeRegisters(seed, 0), QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    // GET 5 returns the peer's 32-bit register 5 as one number, which must equal the seed.
    QCOMPARE(ask(m_scripted, "GET 5", "VALUE").value(0), QString::number(stored));
    QCOMPARE(engine.readRegisters(params({{"regAddr", "5"}, {"valuesCnt", "1"}, {"regType", type}, {"regSize", "32"},
                                          {"valSize", "32"}}),
                                  0),
             read);
    t_GetArray back = write0;
    back.replace("regVals", read);
    // The reply text, such as "[12.50]", is a valid value list, so it can be written back
    // unchanged.
    QCOMPARE(engine.writeRegisters(back, 0), QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    QCOMPARE(ask(m_scripted, "GET 5", "VALUE").value(0), QString::fromLatin1(written));
}

void tst_VexoModbusEngine::largestSingle_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<int>("regSize");
    // Rows cover both word orders, both register sizes, each value and its negative. That is 2 × 2
    // × (3 × 2 + 2 × 2) = 40 rows.
    QTest::addColumn<quint32>("word"); // the value's register pair, first register high; 0: refused

    // 3.4028235e38 is the largest single as Java, numpy and script print it; it and anything up
    // to half a step past the largest single round to it. At half a step the tie goes to even,
    // which is infinity.
    const QList<QPair<const char *, QByteArray>> largest{{"3.4028235e38", "3.4028235e38"},
                                                         {"as a text", "'3.4028235e38'"},
                                                         {"just below half a step", "3.4028235677973362e38"}};
    const QList<QPair<const char *, QByteArray>> beyond{{"half a step past it", "3.4028235677973366e38"},
                                                        {"twice it", "6.8e38"}};
    for (const char *type : {"float4321", "float1234"})
        for (const int regSize : {16, 32}) {
            for (const auto &v : largest) {
                QTest::addRow("%s, %d-bit registers, %s", type, regSize, v.first)
                    << v.second << QByteArray(type) << regSize << quint32(0x7F7FFFFF);
                QByteArray negative = v.second;
                // The minus goes after the opening quote for the text form, and first otherwise.
                negative.insert(negative.startsWith('\'') ? 1 : 0, '-');
                QTest::addRow("%s, %d-bit registers, %s, negative", type, regSize, v.first)
                    << negative << QByteArray(type) << regSize << quint32(0xFF7FFFFF);
            }
            for (const auto &v : beyond) {
                QTest::addRow("%s, %d-bit registers, %s", type, regSize, v.first)
                    << v.second << QByteArray(type) << regSize << quint32(0);
                QTest::addRow("%s, %d-bit registers, %s, negative", type, regSize, v.first)
                    << '-' + v.second << QByteArray(type) << regSize << quint32(0);
            }
        }
}

// A float is written as the single it rounds to, in each word order; only what rounds to
// infinity is refused, and then nothing reaches the device.
void tst_VexoModbusEngine::largestSingle()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, type);
    QFETCH(int, regSize);
    QFETCH(quint32, word);
    const bool wide = regSize == 32;
    // 32-bit registers need the scripted peer at address 7. 16-bit ones use the table server at
    // address 210 as a register pair.
    PeerProcess &peer = wide ? m_scripted : m_server;
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, peer), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    const QByteArray address = wide ? "7" : "210";
    // Another value first, so that what the register holds afterwards is what this write sent.
    t_GetArray map = params({{"regAddr", address},
                             {"valuesCnt", "1"},
                             {"regType", type},
                             {"regSize", QByteArray::number(regSize)},
                             {"valSize", "32"},
                             {"regVals", "[1]"}});
    // Seeding 1.0 makes sure a refused write leaves a known value that differs from any accepted
    // one.
    QCOMPARE(engine.writeRegisters(map, 0), QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    map.replace("regVals", '[' + value + ']');
    const QByteArray reply = engine.writeRegisters(map, 0);
    // 1.0 as a single: 3F80 0000.
    const quint32 stored = word ? word : 0x3F800000;
    QCOMPARE(reply, word ? QByteArray("{\"ok\":\"Values successfully sent.\"}")
                         : QByteArray("{\"error\":\"Registers values error!\"}"));
    const quint32 high = stored >> 16;
    const quint32 low = stored & 0xFFFF;
    // float4321 puts the high half first on 16-bit registers; float1234 does so on a 32-bit one.
    const bool highFirst = type == "float4321";
    if (wide) {
        // A float1234 32-bit register holds the halves swapped. For 1.0 that is 0x00003F80 instead
        // of 0x3F800000.
        const quint32 held = highFirst ? stored : (low << 16 | high);
        QCOMPARE(ask(m_scripted, "GET 7", "VALUE").value(0), QString::number(held));
    } else {
        // On a 16-bit pair, float4321 puts the high half at 210 and float1234 puts the low half
        // there.
        const QList<int> pair = highFirst ? QList<int>{int(high), int(low)} : QList<int>{int(low), int(high)};
        QCOMPARE(peerRegisters(m_server, 1, 210, 2), pair);
    }
}

void tst_VexoModbusEngine::givenTwice_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs");

    using L = QList<QByteArray>;
    QTest::newRow("type: int, then float") << L{"regType", "int", "regType", "float4321", "regVals", "[3]"};
    QTest::newRow("type: float, then int") << L{"regType", "float1234", "regType", "int", "regVals", "[3]"};
    QTest::newRow("values") << L{"regType", "int", "regVals", "[1]", "regVals", "[2]"};
    QTest::newRow("values, one of them empty") << L{"regVals", "[1]", "regVals", ""};
}

// Of two types or two lists of values, either would be a guess: a float's bits sent as an
// integer, or a value nobody chose. Refused as the other parameters are, nothing sent.
void tst_VexoModbusEngine::givenTwice()
{
    QFETCH(QList<QByteArray>, pairs);
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // valSize 32 is there so both int and float types pass the size checks, leaving the doubled
    // name as the only fault.
    t_GetArray map = params({{"regAddr", "220"}, {"valuesCnt", "1"}, {"valSize", "32"}});
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        map.insert(pairs.at(i), pairs.at(i + 1));
    // The peer's count before the call; the refusal must not change it.
    const int before = count(m_server);
    QCOMPARE(engine.writeRegisters(map, 0), QByteArray("{\"error\":\"Input parameters error!\"}"));
    QCOMPARE(count(m_server), before);
    // The same value twice is one value.
    t_GetArray same = params({{"regAddr", "220"}, {"valuesCnt", "1"}, {"regVals", "[5]"}});
    // A name repeated with the same value is not a conflict. The write goes through and 5 lands at
    // 220 as a 16-bit int.
    same.insert("regType", "int");
    same.insert("regType", "int");
    same.insert("regVals", "[5]");
    QCOMPARE(engine.writeRegisters(same, 0), QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    QCOMPARE(peerRegisters(m_server, 1, 220, 1), QList<int>{5});
}

void tst_VexoModbusEngine::parameterCheckOrder_data()
{
    // Each row is a read or a write with several faults, and the reply names the one checked
    // first.
    QTest::addColumn<bool>("write");
    QTest::addColumn<QList<QByteArray>>("pairs");
    QTest::addColumn<QByteArray>("reply");

    using L = QList<QByteArray>;
    const QByteArray input = "{\"error\":\"Input parameters error!\"}";
    const QByteArray regSize = "{\"error\":\"Invalid registers size!\"}";
    const QByteArray valSize = "{\"error\":\"Invalid value size!\"}";
    const QByteArray prec = "{\"error\":\"Invalid float precision!\"}";
    const QByteArray oneValue = "{\"error\":\"Invalid one value size!\"}";
    const QByteArray tooMany = "{\"error\":\"Too many registers\"}";
    const QByteArray values = "{\"error\":\"Registers values error!\"}";

    // A missing or zero count, a count that is not a number, or an address outside 0 to 65535
    // gives the generic input error.
    QTest::newRow("read: no regAddr") << false << L{"valuesCnt", "1", "regSize", "8"} << input;
    QTest::newRow("read: no valuesCnt") << false << L{"regAddr", "1", "regSize", "8"} << input;
    QTest::newRow("read: valuesCnt 0") << false << L{"regAddr", "1", "valuesCnt", "0", "regSize", "8"} << input;
    QTest::newRow("read: valuesCnt no number") << false << L{"regAddr", "1", "valuesCnt", "x"} << input;
    QTest::newRow("read: regAddr -1") << false << L{"regAddr", "-1", "valuesCnt", "1", "regSize", "8"} << input;
    QTest::newRow("read: regAddr 65536") << false << L{"regAddr", "65536", "valuesCnt", "1"} << input;
    // With both sizes invalid, the register size is reported, so it is checked first.
    QTest::newRow("read: regSize before valSize") << false << L{"regAddr", "0", "valuesCnt", "1", "regSize", "8", "valSize", "8"}
                                                  << regSize;
    QTest::newRow("read: valSize before precision")
        << false << L{"regAddr", "0", "valuesCnt", "1", "valSize", "64", "floatPrec", "21"} << valSize;
    // The precision error is given even with 300 values, so precision is checked before the
    // 200-value limit.
    QTest::newRow("read: precision 21") << false << L{"regAddr", "0", "valuesCnt", "300", "floatPrec", "21"} << prec;
    QTest::newRow("read: precision -1") << false << L{"regAddr", "0", "valuesCnt", "1", "floatPrec", "-1"} << prec;
    // A 16-bit value in 32-bit registers is refused before the too-many check.
    QTest::newRow("read: 32-bit register, 16-bit value")
        << false << L{"regAddr", "0", "valuesCnt", "300", "regSize", "32", "valSize", "16"} << oneValue;
    // Float and long types need 32-bit values. With the default 16 bits the value size is refused.
    QTest::newRow("read: float in one register") << false << L{"regAddr", "0", "valuesCnt", "1", "regType", "float4321"}
                                                 << valSize;
    QTest::newRow("read: long in one register") << false << L{"regAddr", "0", "valuesCnt", "1", "regType", "long"}
                                                << valSize;
    // The limit is 200 values whether each value is 16 or 32 bits.
    QTest::newRow("read: 201 values") << false << L{"regAddr", "0", "valuesCnt", "201"} << tooMany;
    QTest::newRow("read: 201 values of 32 bits") << false << L{"regAddr", "0", "valuesCnt", "201", "valSize", "32"}
                                                 << tooMany;
    // 20 values of 32 bits at 65500 end at 65540, beyond the 65536 addresses, which is an input
    // error.
    QTest::newRow("read: beyond the address space")
        << false << L{"regAddr", "65500", "valuesCnt", "20", "valSize", "32"} << input;
    // 200 values of 32 bits (400 registers) pass. The reply is only checked for its start:
    // registers 0 and 1 hold 0 and 1, so the first value is 0 + 1 × 65536 = 65536.
    QTest::newRow("read: 200 values of 32 bits pass") << false << L{"regAddr", "0", "valuesCnt", "200", "valSize", "32"}
                                                      << QByteArray("[");
    QTest::newRow("write: no regVals") << true << L{"regAddr", "0", "valuesCnt", "1", "regSize", "8"} << input;
    // floatPrec is not checked on writes, so 99 does not stop one.
    QTest::newRow("write: precision is no write check")
        << true << L{"regAddr", "0", "valuesCnt", "1", "floatPrec", "99", "regVals", "[3]"}
        << QByteArray("{\"ok\":\"Values successfully sent.\"}");
    // The count limit is checked before regVals is parsed, so "x" is never examined.
    QTest::newRow("write: too many before values") << true << L{"regAddr", "0", "valuesCnt", "201", "regVals", "x"}
                                                   << tooMany;
    // The parsed list must have exactly valuesCnt elements, and holes count as elements.
    QTest::newRow("write: two values for three") << true << L{"regAddr", "0", "valuesCnt", "3", "regVals", "[1,2]"}
                                                 << values;
    QTest::newRow("write: a hole counts toward the length")
        << true << L{"regAddr", "0", "valuesCnt", "2", "regVals", "[1,,3]"} << values;
    QTest::newRow("write: a hole before the last comma counts")
        << true << L{"regAddr", "0", "valuesCnt", "2", "regVals", "[7,8,,]"} << values;
    QTest::newRow("write: holes alone") << true << L{"regAddr", "0", "valuesCnt", "3", "regVals", "[,,]"} << values;
    // A bare number is not an array. Any expression such as a function call is refused, not
    // evaluated.
    QTest::newRow("write: no array") << true << L{"regAddr", "0", "valuesCnt", "1", "regVals", "7"} << values;
    QTest::newRow("write: script is not run") << true << L{"regAddr", "0", "valuesCnt", "1", "regVals", "[(function(){return 1})()]"}
                                              << values;
    QTest::newRow("write: float in one register")
        << true << L{"regAddr", "0", "valuesCnt", "1", "regType", "float1234", "regVals", "[1]"} << valSize;
    QTest::newRow("write: long in one register") << true << L{"regAddr", "0", "valuesCnt", "1", "regType", "long", "regVals", "[1]"}
                                                 << valSize;
    // long with 32-bit values passes the size checks but is refused at the values step, like the
    // unknown type "word".
    QTest::newRow("write: long of 32 bits") << true
                                            << L{"regAddr", "0", "valuesCnt", "1", "regType", "long", "valSize", "32", "regVals", "[1]"}
                                            << values;
    QTest::newRow("write: unknown type of 32 bits")
        << true << L{"regAddr", "0", "valuesCnt", "1", "regType", "word", "valSize", "32", "regVals", "[1]"} << values;
}

void tst_VexoModbusEngine::parameterCheckOrder()
{
    QFETCH(bool, write);
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    ModbusEngine engine;
    // Before connecting, both calls answer Not connected even with an empty or nearly empty map,
    // so the connection is checked before any parameter.
    QCOMPARE(write ? engine.writeRegisters(params({{"regVals", "[1]"}}), 0) : engine.readRegisters(t_GetArray(), 0),
             QByteArray("{\"error\":\"Not connected\"}"));
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    t_GetArray map;
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        map.insert(pairs.at(i), pairs.at(i + 1));
    const QByteArray got = write ? engine.writeRegisters(map, 0) : engine.readRegisters(map, 0);
    // "[" marks the row whose long reply is checked by its start and end only.
    if (reply == "[")
        QVERIFY(got.startsWith("[65536,") && got.endsWith("]"));
    else
        QCOMPARE(got, reply);
    // For every refused row the peer must have seen no request at all.
    if (!reply.startsWith("{\"ok\"") && reply != "[")
        QCOMPARE(count(m_server), 0);
}

void tst_VexoModbusEngine::pairedValuesAreNeverTorn()
{
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    QByteArray vals = "[";
    // 200 values i + 0.5, each exact in a single, so a read with one decimal gives back the same
    // text.
    for (int i = 0; i < 200; ++i)
        vals += (i ? "," : "") + QByteArray::number(i + 0.5);
    vals += "]";
    QCOMPARE(engine.writeRegisters(params({{"regAddr", "100"}, {"valuesCnt", "200"}, {"regType", "float4321"},
                                           {"valSize", "32"}, {"regVals", vals}}),
                                   0),
             QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    const QByteArray read = engine.readRegisters(params({{"regAddr", "100"}, {"valuesCnt", "200"}, {"regType", "float4321"},
                                                         {"valSize", "32"}, {"floatPrec", "1"}}),
                                                 0);
    QCOMPARE(read, vals);
    const QList<Request> log = requests(m_server);
    // 400 registers each way cannot go in one request. At least eight requests in all shows both
    // the write and the read were split.
    QVERIFY(log.size() >= 8);
    int covered = 0;
    for (const Request &r : log) {
        // Each request starts an even distance from 100 and covers an even count, so no 32-bit
        // value is split across two requests.
        QVERIFY2((r.address - 100) % 2 == 0 && r.count % 2 == 0,
                 qPrintable(QStringLiteral("fc %1 at %2 for %3").arg(r.function).arg(r.address).arg(r.count)));
        covered += r.count;
    }
    // 400 registers written plus 400 read.
    QCOMPARE(covered, 800);
}

void tst_VexoModbusEngine::silentUnitIsOneRequest()
{
    ModbusEngine engine;
    // Unit 9 is not in the table, so the server stays silent.
    QCOMPARE(connectTcp(engine, m_server, 9), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    const QByteArray timeout = "{\"error\":\"I/O error: did not receive any data from slave.\"}";
    QCOMPARE(engine.readRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}}), 0), timeout);
    // One request per call: a silent unit is not retried, and no retry line is logged.
    QCOMPARE(count(m_server), 1);
    QCOMPARE(engine.writeRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}, {"regVals", "[1]"}}), 0), timeout);
    QCOMPARE(engine.identifySlave(0), timeout);
    QCOMPARE(count(m_server), 3);
    QVERIFY(g_debugLines.isEmpty());
}

void tst_VexoModbusEngine::exceptionReplyIsRetriedThreeTimes()
{
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_server), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // Address 5000 is outside the table and gets an exception reply. It is tried four times, and
    // each of the three retries logs a line.
    QCOMPARE(engine.readRegisters(params({{"regAddr", "5000"}, {"valuesCnt", "2"}}), 0),
             QByteArray("{\"error\":\"Protocol error! Illegal data address\"}"));
    QCOMPARE(count(m_server), 4);
    QCOMPARE(g_debugLines, (QStringList{"CRC retransmission attempt number : 1", "CRC retransmission attempt number : 2",
                                        "CRC retransmission attempt number : 3"}));
    g_debugLines.clear();
    // With 2 as the second argument, only the attempt numbered 3 is left and logged.
    QCOMPARE(engine.writeRegisters(params({{"regAddr", "5000"}, {"valuesCnt", "1"}, {"regVals", "[1]"}}), 2),
             QByteArray("{\"error\":\"Protocol error! Illegal data address\"}"));
    QCOMPARE(g_debugLines, QStringList{"write CRC retransmission attempt number : 3"});
}

void tst_VexoModbusEngine::shortWideReplyIsRetried()
{
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_scripted), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    const t_GetArray read = params({{"regAddr", "10"}, {"valuesCnt", "3"}, {"regSize", "32"}, {"valSize", "32"}});
    // After SHORT 1, the read is retried once and then returns the full three values, so the peer
    // counts two requests for three registers.
    QVERIFY(tell(m_scripted, "SHORT 1"));
    QCOMPARE(engine.readRegisters(read, 0), QByteArray("[10,11,12]"));
    QCOMPARE(g_debugLines, QStringList{"Reg numb retransmission attempt number : 1"});
    QCOMPARE(count(m_scripted, "COUNT 3"), 2);
    g_debugLines.clear();
    QVERIFY(tell(m_scripted, "SHORT 1"));
    // With 3 as the second argument, no retries are left. The mismatch is returned at once and
    // nothing is logged.
    QCOMPARE(engine.readRegisters(read, 3), QByteArray("{\"error\":\"Number of registers returned does not match!\"}"));
    QVERIFY(g_debugLines.isEmpty());
}

void tst_VexoModbusEngine::identification()
{
    ModbusEngine engine;
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"error\":\"Not connected\"}"));
    QCOMPARE(connectTcp(engine, m_scripted), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // id is the first byte, descArray lists every byte received, and desc holds only the text
    // part.
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"id\":5,\"desc\":\"AB\",\"descArray\":[5,255,65,66,126,10]}"));
    // A successful identify also saves the id under Tarsek_ID.
    QCOMPARE(QSettings().value("Tarsek_ID").toInt(), 5);
}

void tst_VexoModbusEngine::identificationBytes_data()
{
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QByteArray>("reply");
    // desc must escape slash, quote and backslash. The descArray values 126 and 31 leave no
    // character in it, and 32 becomes a space.
    QTest::newRow("escapes of the description") << "01ff2f225c7d7e1f20"
                                                << QByteArray("{\"id\":1,\"desc\":\"\\/\\\"\\\\} \",\"descArray\":[1,255,47,34,92,125,126,31,32]}");
    // A one-byte answer gives an empty desc and a one-element descArray, with nothing padded.
    QTest::newRow("one byte lists only what came") << "07" << QByteArray("{\"id\":7,\"desc\":\"\",\"descArray\":[7]}");
    QTest::newRow("id 255, no description") << "ff00" << QByteArray("{\"id\":255,\"desc\":\"\",\"descArray\":[255,0]}");
}

void tst_VexoModbusEngine::identificationBytes()
{
    QFETCH(QString, ident);
    QFETCH(QByteArray, reply);
    PeerProcess peer;
    // Each row needs its own identification bytes, so it starts a private scripted peer instead of
    // using m_scripted.
    QVERIFY(peer.startPython(TestEnv::testFile("peers/modbus_scripted.py"), {"--ident", ident}));
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, peer), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    const QByteArray got = engine.identifySlave(0);
    QCOMPARE(got, reply);
    QVERIFY(!QJsonDocument::fromJson(got).isNull());
}

void tst_VexoModbusEngine::identificationMismatchRetries()
{
    ModbusEngine engine;
    QCOMPARE(connectTcp(engine, m_scripted), QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // IDENTBAD 4 outlasts all three retries, so the call ends in Unknown error with three "unknow"
    // retry lines.
    QVERIFY(tell(m_scripted, "IDENTBAD 4"));
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"error\":\"Unknown error!\"}"));
    QCOMPARE(g_debugLines, (QStringList{"identify unknow retransmission attempt number : 1",
                                        "identify unknow retransmission attempt number : 2",
                                        "identify unknow retransmission attempt number : 3"}));
    // After EXCEPTION 4, the call still returns the identification, logging a single crc retry
    // line.
    QVERIFY(tell(m_scripted, "EXCEPTION 4"));
    g_debugLines.clear();
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"id\":5,\"desc\":\"AB\",\"descArray\":[5,255,65,66,126,10]}"));
    QCOMPARE(g_debugLines, QStringList{"identify crc retransmission attempt number : 1"});
}

void tst_VexoModbusEngine::serialTimeoutIsApplied()
{
    PtyPair pty;
    PeerProcess peer;
    QVERIFY(startRtu(pty, peer));
    ModbusEngine engine;
    // Unit 7 is not in the table, so the read waits out the whole 1000 ms time-out.
    QCOMPARE(connectSerial(engine, pty.a, 1000, 7), QByteArray("{\"ok\":\"Connected with serial port.\"}"));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(engine.readRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}}), 0),
             QByteArray("{\"error\":\"I/O error: did not receive any data from slave.\"}"));
    const qint64 elapsed = timer.elapsed();
    // 950 allows for timer granularity while still showing the 1000 ms time-out was used, not some
    // shorter default.
    QVERIFY2(elapsed >= 950, qPrintable(QString::number(elapsed)));
    QCOMPARE(count(peer), 1);
    // The unit that answers is read over the same line.
    QCOMPARE(connectSerial(engine, pty.a, 1000, 1), QByteArray("{\"ok\":\"Connected with serial port.\"}"));
    QCOMPARE(engine.readRegisters(params({{"regAddr", "3"}, {"valuesCnt", "2"}}), 0), QByteArray("[3,4]"));
}

void tst_VexoModbusEngine::crcErrorsOverRtuAreRetried()
{
    PtyPair pty;
    PeerProcess peer;
    // Two 32-bit registers holding 7 and 8 make a read of 2 values give [7,8].
    QVERIFY(startRtu(pty, peer, {"--regs32", "{\"0\": 7, \"1\": 8}"}));
    ModbusEngine engine;
    QCOMPARE(connectSerial(engine, pty.a), QByteArray("{\"ok\":\"Connected with serial port.\"}"));
    const t_GetArray read = params({{"regAddr", "0"}, {"valuesCnt", "2"}, {"regSize", "32"}, {"valSize", "32"}});
    // One bad CRC is retried once and the read still succeeds.
    QVERIFY(tell(peer, "BADCRC 1"));
    QCOMPARE(engine.readRegisters(read, 0), QByteArray("[7,8]"));
    QCOMPARE(g_debugLines, QStringList{"CRC retransmission attempt number : 1"});
    g_debugLines.clear();
    QVERIFY(tell(peer, "RESET"));
    // RESET clears the earlier failure before BADCRC 4. Four bad replies use up the first try and
    // three retries, with three lines logged.
    QVERIFY(tell(peer, "BADCRC 4"));
    QCOMPARE(engine.readRegisters(read, 0), QByteArray("{\"error\":\"Protocol error! Invalid CRC\"}"));
    QCOMPARE(count(peer), 4);
    QCOMPARE(g_debugLines.size(), 3);
    // The serial reconnects left a working line.
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"id\":42,\"desc\":\"\",\"descArray\":[42,255]}"));
}

void tst_VexoModbusEngine::failedSerialReconnectNamesTheRequestFailure()
{
    PtyPair pty;
    PeerProcess peer;
    QVERIFY(startRtu(pty, peer, {"--regs32", "{\"0\": 7}"}));
    ModbusEngine engine;
    QCOMPARE(connectSerial(engine, pty.a), QByteArray("{\"ok\":\"Connected with serial port.\"}"));
    // The next reply has a bad CRC, so the engine will try to reconnect the serial line.
    QVERIFY(tell(peer, "BADCRC 1"));
    qunsetenv("EXTRA_SERIAL_PORTS"); // the port is gone: the reconnect fails
    QCOMPARE(engine.readRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}, {"regSize", "32"}, {"valSize", "32"}}), 0),
             QByteArray("{\"error\":\"Protocol error! Invalid CRC\"}"));
    // After the failed reconnect the engine counts as disconnected for reads, identify and the
    // settings reply.
    QCOMPARE(engine.readRegisters(params({{"regAddr", "0"}, {"valuesCnt", "1"}}), 0),
             QByteArray("{\"error\":\"Not connected\"}"));
    QCOMPARE(engine.identifySlave(0), QByteArray("{\"error\":\"Not connected\"}"));
    QVERIFY(engine.getPortSettings().endsWith("\"isConnected\":false}}"));
}

void tst_VexoModbusEngine::loaderPortNumber_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("number");
    // The number is the digits in the port name. A name without digits gives "0".
    QTest::newRow("COM7") << "COM7" << "7";
    QTest::newRow("COM12") << "COM12" << "12";
    QTest::newRow("ttyUSB3") << "/dev/ttyUSB3" << "3";
    QTest::newRow("ttyS10") << "/dev/ttyS10" << "10";
    QTest::newRow("no digits") << "/dev/ttyACM" << "0";
}

void tst_VexoModbusEngine::loaderPortNumber()
{
    QFETCH(QString, port);
    QFETCH(QString, number);
    QCOMPARE(ModbusEngine::loaderPortNumber(port), number);
}

// QTEST_GUILESS_MAIN uses a QCoreApplication, so the engine and QSettings run without a GUI.
QTEST_GUILESS_MAIN(tst_VexoModbusEngine)
#include "tst_VexoModbusEngine.moc"
