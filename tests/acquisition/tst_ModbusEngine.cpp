/*
 * Checks ModbusEngine::pingDevice against Python Modbus peers: a table-driven TCP server and a
 * scripted server whose replies and request count are set and read through tell() and count().
 * Each case builds a parameter map with params(), turns it into a device test with
 * CallReader::deviceTest, and compares the JSON reply byte for byte. initTestCase has to start
 * both peers before any case runs, because tcpPing takes the TCP port from a peer's first ready
 * word. Further cases cover time-out clamping, a ping from another thread, and a serial line over
 * a pseudo-terminal pair while a ModbusSerialLine also holds the port.
 */
#include "CallReader.h"
#include "ConfigParams.h"
#include "ConnectionManager.h"
#include "MessageRecorder.h"
#include "ModbusEngine.h"
#include "ModbusSerialLine.h"
#include "ReadIteration.h"

#include "../platform/ModbusPeer.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace ModbusPeer;

namespace {

// Register table shared by the TCP and RTU servers: only units 1 and 3 have holding registers, so
// unit 9 gets no answer and the "silent unit" rows expect a time-out.
const char *kTable = "{\"1\":{\"hr\":{\"0\":[11,12]}},\"3\":{\"hr\":{\"0\":[1]}}}";

// Pings one unit on a TCP peer through a new ModbusEngine. The port is the peer's first ready
// word, and a null type leaves the "type" key out of the map.
QByteArray tcpPing(PeerProcess &peer, const QByteArray &unit, const QByteArray &timeout = "500",
                   const QByteArray &type = QByteArray())
{
    t_GetArray p = params({{"ip", "127.0.0.1"}, {"portTCP", peer.readyWords().value(0).toUtf8()},
                           {"ModbusId", unit}, {"timeout", timeout}});
    // isNull rather than isEmpty: the "type absent" row passes a default QByteArray, and that must
    // leave the key missing, not present with an empty value.
    if (!type.isNull())
        p.insert("type", type);
    // Each call uses its own engine, so the rows share no engine state.
    ModbusEngine engine;
    return engine.pingDevice(CallReader::deviceTest(p));
}

} // namespace

class tst_ModbusEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tcpReplies_data();
    void tcpReplies();
    void scriptedReplies_data();
    void scriptedReplies();
    void closedPort();
    void timeoutIsClamped_data();
    void timeoutIsClamped();
    void testFromAnotherThread();
    void serialTest();

private:
    PeerProcess m_server;
    PeerProcess m_scripted;
};

void tst_ModbusEngine::initTestCase()
{
    // Both peers stay up for the whole run; every case reaches them through the port in their
    // first ready word.
    QVERIFY(m_server.startPython(TestEnv::testFile("peers/modbus_server.py"), {"--table", kTable, "--ident", "07ab"}));
    QVERIFY(m_scripted.startPython(TestEnv::testFile("peers/modbus_scripted.py"), {"--ident", "2aff"}));
}

void tst_ModbusEngine::tcpReplies_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray ok("{\"success\":true,\"message\":\"7\"}");
    QTest::newRow("type absent") << QByteArray() << QByteArray("1") << ok;
    QTest::newRow("type tcp") << QByteArray("tcp") << QByteArray("3") << ok;
    // Only the lower-case "serial" used in serialTest selects the serial line; this capitalised
    // value still pings over TCP and gets the ordinary reply.
    QTest::newRow("Serial is no serial test") << QByteArray("Serial") << QByteArray("1") << ok;
    QTest::newRow("silent unit") << QByteArray() << QByteArray("9")
                                 << QByteArray("{\"error\":true,\"message\":\"Device didn't respond in allowed time.\"}");
}

void tst_ModbusEngine::tcpReplies()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, unit);
    QFETCH(QByteArray, reply);
    QCOMPARE(tcpPing(m_server, unit, "400", type), reply);
}

void tst_ModbusEngine::scriptedReplies_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply");
    // requests is the number of requests the scripted peer counted, which shows whether the engine
    // retried.
    QTest::addColumn<int>("requests");

    const QByteArray ok("{\"success\":true,\"message\":\"42\"}");
    QTest::newRow("answered") << QByteArray() << ok << 1;
    // A bad first reply is retried once, so two requests arrive and the second answer succeeds;
    // with two bad replies, both attempts fail and the invalid-response error comes back.
    QTest::newRow("empty reply, tried again") << QByteArray("IDENTBAD 1") << ok << 2;
    QTest::newRow("empty reply twice") << QByteArray("IDENTBAD 2")
                                       << QByteArray("{\"error\":true,\"message\":\"Invalid response.\",\"details\":\"1\"}")
                                       << 2;
    QTest::newRow("exception reply, tried again") << QByteArray("EXCEPTION 4") << ok << 2;
    // A time-out ends the ping after a single request, unlike the bad or exception replies above.
    QTest::newRow("time-out is not tried again")
        << QByteArray("SILENT 1") << QByteArray("{\"error\":true,\"message\":\"Device didn't respond in allowed time.\"}")
        << 1;
}

void tst_ModbusEngine::scriptedReplies()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QFETCH(int, requests);

    // RESET comes first so that neither a script nor requests from an earlier row affect this
    // row's reply or count.
    QVERIFY(tell(m_scripted, "RESET"));
    if (!script.isEmpty())
        QVERIFY(tell(m_scripted, script));
    QCOMPARE(tcpPing(m_scripted, "1", "400"), reply);
    QCOMPARE(ModbusPeer::count(m_scripted, "COUNT 17"), requests);
}

void tst_ModbusEngine::closedPort()
{
    ModbusEngine engine;
    // A free port has no listener, so the connect fails; a zero time-out gives the same connect
    // error as 300 ms.
    const QByteArray port = QByteArray::number(TestEnv::freeTcpPort());
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(params({{"ip", "127.0.0.1"}, {"portTCP", port}, {"timeout", "300"}}))),
             QByteArray("{\"error\":true,\"message\":\"Unable to connect to host.\"}"));
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(params({{"ip", "127.0.0.1"}, {"portTCP", port}, {"timeout", "0"}}))),
             QByteArray("{\"error\":true,\"message\":\"Unable to connect to host.\"}"));
}

void tst_ModbusEngine::timeoutIsClamped_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("timeout");
    QTest::newRow("in range") << QByteArray("2500") << 2500;
    QTest::newRow("largest") << QByteArray("60000") << 60000;
    // Any value above 60000 is clamped to 60000, including one that does not fit in 32 bits.
    QTest::newRow("weeks") << QByteArray("2000000000") << 60000;
    QTest::newRow("beyond 32 bits") << QByteArray("99999999999") << 60000;
    // A negative value, text that is not a plain integer such as "1e9", and a missing key all give
    // 0.
    QTest::newRow("negative") << QByteArray("-5") << 0;
    QTest::newRow("not a number") << QByteArray("1e9") << 0;
    QTest::newRow("absent") << QByteArray() << 0;
}

void tst_ModbusEngine::timeoutIsClamped()
{
    QFETCH(QByteArray, value);
    QFETCH(int, timeout);
    // The absent row passes an empty map, so the key is missing rather than holding an empty
    // value.
    QCOMPARE(CallReader::deviceTest(value.isNull() ? t_GetArray() : params({{"timeout", value}})).tcpLine.timeout, timeout);
}

void tst_ModbusEngine::testFromAnotherThread()
{
    // The handler's engine lives in the main thread; the test runs in a request thread.
    ModbusEngine engine;
    QByteArray reply;
    // Warnings of Qt's object model, such as a parent in another thread.
    auto warnings = std::make_unique<MessageRecorder>(QtWarningMsg);
    const QByteArray port = m_server.readyWords().value(0).toUtf8();
    // The lambda captures engine and reply by reference, so reply is read only after wait() has
    // joined the thread.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        reply = engine.pingDevice(CallReader::deviceTest(params({{"ip", "127.0.0.1"}, {"portTCP", port}, {"ModbusId", "1"}, {"timeout", "500"}})));
    }));
    thread->start();
    // The 20 s bound makes a hung ping fail the case instead of blocking the run.
    QVERIFY(thread->wait(20000));
    const QStringList told = warnings->messages();
    // Destroying the recorder ends recording before the comparisons, so their own output is not
    // captured.
    warnings.reset();
    QCOMPARE(reply, QByteArray("{\"success\":true,\"message\":\"7\"}"));
    QCOMPARE(told, QStringList());
    // Nothing created while the other thread pinged may stay parented to the engine.
    QCOMPARE(engine.children().size(), 0);
}

void tst_ModbusEngine::serialTest()
{
    // The temporary directory holds the pseudo-terminal links and gives a path whose "/none" child
    // does not exist.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.start(dir.path()));
    PeerProcess rtu;
    QVERIFY(rtu.startPython(TestEnv::testFile("peers/modbus_server.py"),
                            {"--table", kTable, "--ident", "05ff", "--rtu", pty.b, "--baud", "19200"}));
    // The pseudo-terminal is listed in EXTRA_SERIAL_PORTS before the first serial ping, and the
    // variable is unset at the end of the case.
    qputenv("EXTRA_SERIAL_PORTS", pty.a.toLocal8Bit());
    const t_GetArray serial = params({{"type", "serial"}, {"serialPort", pty.a.toUtf8()}, {"baudRate", "19200"},
                                      {"parity", "N"}, {"stopBits", "1"}, {"ModbusId", "1"}, {"timeout", "500"}});
    ModbusEngine engine;
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(serial)), QByteArray("{\"success\":true,\"message\":\"5\"}"));
    t_GetArray silent = serial;
    // Unit 9 is absent from kTable, so the RTU server stays silent and the ping times out.
    silent.replace("ModbusId", "9");
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(silent)),
             QByteArray("{\"error\":true,\"message\":\"Device didn't respond in allowed time.\"}"));
    t_GetArray absent = serial;
    absent.replace("serialPort", QByteArray(dir.path().toUtf8() + "/none"));
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(absent)), QByteArray("{\"error\":true,\"message\":\"Unable to connect with serial port.\"}"));

    // A port that polling holds open is refused to the test, and polling goes on reading it.
    ConnectionManager::SerialConnectionCfg cfg;
    cfg.id = 1;
    cfg.serialPort = pty.a;
    cfg.baudRate = 19200;
    cfg.stopBits = 1;
    cfg.timeout = 500;
    ModbusSerialLine polling(cfg);
    // connectLine returns 0 when it succeeds; from then on the line holds the port.
    QCOMPARE(polling.connectLine(), 0);
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(serial)), QByteArray("{\"error\":true,\"message\":\"Unable to connect with serial port.\"}"));
    int id = -1;
    // Slave id 5 is read through the held line while the engine's pings are refused.
    QCOMPARE(polling.reportSlaveId(&id, false), 0);
    QCOMPARE(id, 5);
    polling.disconnectLine();
    // Once disconnectLine has released the port, the same ping succeeds again.
    QCOMPARE(engine.pingDevice(CallReader::deviceTest(serial)), QByteArray("{\"success\":true,\"message\":\"5\"}"));
    qunsetenv("EXTRA_SERIAL_PORTS");
}

QTEST_GUILESS_MAIN(tst_ModbusEngine)
#include "tst_ModbusEngine.moc"
