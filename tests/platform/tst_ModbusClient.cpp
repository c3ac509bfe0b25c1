/*
 * Tests ModbusClient against peer processes: a table server on TCP, a scripted TCP peer that obeys
 * commands, and serial peers on pseudo-terminal pairs. initTestCase starts the two shared TCP
 * peers once, each holding computed register values; the helpers below produce the same values, so
 * every check can tell data from a wrong address. Tests that count requests send RESET with tell()
 * before the call and then walk requests() in order. The serial tests make their own ports and
 * peers, and the timeouts of 300 to 400 ms keep failing calls short.
 */
#include "ModbusClient.h"
#include "ModbusPeer.h"
#include "SerialPortList.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <modbus.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

using namespace ModbusPeer;

namespace {

// Each formula both fills the peers and checks results: holding(42) is 297, input(7) is 65528,
// wide(1) is 0x02030405.
quint16 holding(int address) { return quint16(address * 7 + 3); }
quint16 input(int address) { return quint16(65535 - address); }
quint32 wide(int address) { return 0x01020304u + quint32(address) * 0x01010101u; }

} // namespace

class tst_ModbusClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timeoutIsNormalised_data();
    void timeoutIsNormalised();
    void silentUnitTimesOutAfterTheGivenTime();
    void largeReadsAreSplit_data();
    void largeReadsAreSplit();
    void largeWritesAreSplit();
    void exceptionReplyIsAFailureButNoTimeout();
    void hostNamesAreResolved();
    void highDescriptorNumbersAreRefused();
    void wideRegistersReadAndWrite();
    void wideRegisterRepliesAreChecked_data();
    void wideRegisterRepliesAreChecked();
    void tcpReplyOfAnotherUnitIsRefused_data();
    void tcpReplyOfAnotherUnitIsRefused();
    void serialPortIsTakenExclusively();
    void lateSerialReplyIsNeverTakenForTheNext_data();
    void lateSerialReplyIsNeverTakenForTheNext();
    void strayInputIsNeverTakenAsAReply();
    void serialRateTheDriverCannotSetIsRefused_data();
    void serialRateTheDriverCannotSetIsRefused();
    void valuesOfTwoRegistersAreNeverSplit_data();
    void valuesOfTwoRegistersAreNeverSplit();
    void extraSerialPortsAreListed();

private:
    // The TCP port comes from the peer's first ready word; returns null if creating, connecting or
    // choosing the unit fails, so callers only check the pointer.
    std::unique_ptr<ModbusClient> connectedTcp(PeerProcess &peer, int slave = 1);

    // Table server holding unit 1's holding and input registers from address 0.
    PeerProcess m_server;
    // Scripted peer with 32-bit values, steered by commands such as RESET, SHORT or WRONGUNIT.
    PeerProcess m_scripted;
};

void tst_ModbusClient::initTestCase()
{
    QJsonArray hr;
    QJsonArray ir;
    // 1300 registers cover the highest block used: the write of 300 from 1000 ends at 1299.
    for (int a = 0; a < 1300; ++a) {
        hr.append(holding(a));
        ir.append(input(a));
    }
    // Unit "1" only: unit 9 gets no reply and address 5000 lies outside the table.
    const QJsonObject table{{"1", QJsonObject{{"hr", QJsonObject{{"0", hr}}}, {"ir", QJsonObject{{"0", ir}}}}}};
    QVERIFY(m_server.startPython(TestEnv::testFile("peers/modbus_server.py"),
                                 {"--table", QString::fromUtf8(QJsonDocument(table).toJson(QJsonDocument::Compact))}));

    QJsonObject regs;
    // Values 0 to 199 cover the read of 150 from 20 and the read of 10 from 0.
    for (int a = 0; a < 200; ++a)
        regs.insert(QString::number(a), double(wide(a)));
    QVERIFY(m_scripted.startPython(TestEnv::testFile("peers/modbus_scripted.py"),
                                   {"--regs32", QString::fromUtf8(QJsonDocument(regs).toJson(QJsonDocument::Compact))}));
}

std::unique_ptr<ModbusClient> tst_ModbusClient::connectedTcp(PeerProcess &peer, int slave)
{
    auto client = ModbusClient::newTcp("127.0.0.1", quint16(peer.readyWords().value(0).toUInt()));
    if (!client || client->connect() != 0 || client->setSlave(slave) != 0)
        return nullptr;
    return client;
}

void tst_ModbusClient::timeoutIsNormalised_data()
{
    QTest::addColumn<qint64>("sec");
    QTest::addColumn<qint64>("usec");
    QTest::addColumn<qint64>("expectedSec");
    QTest::addColumn<qint64>("expectedUsec");

    QTest::newRow("below a second") << qint64(0) << qint64(500000) << qint64(0) << qint64(500000);
    // Microseconds of a second or more carry into seconds: 2 s and 2250000 µs become 4 s and
    // 250000 µs.
    QTest::newRow("1500 ms as µs") << qint64(0) << qint64(1500000) << qint64(1) << qint64(500000);
    QTest::newRow("exactly a second as µs") << qint64(0) << qint64(1000000) << qint64(1) << qint64(0);
    QTest::newRow("carry onto whole seconds") << qint64(2) << qint64(2250000) << qint64(4) << qint64(250000);
    // No time at all keeps the library's default rather than 1 µs, which reads nothing.
    QTest::newRow("zero keeps the default") << qint64(0) << qint64(0) << qint64(0) << qint64(500000);
    QTest::newRow("negative keeps the default") << qint64(0) << qint64(-5000) << qint64(0) << qint64(500000);
}

void tst_ModbusClient::timeoutIsNormalised()
{
    QFETCH(qint64, sec);
    QFETCH(qint64, usec);
    QFETCH(qint64, expectedSec);
    QFETCH(qint64, expectedUsec);

    // No peer is needed: the timeout is set and read back without connecting.
    auto client = ModbusClient::newTcp("127.0.0.1", 502);
    QVERIFY(client);
    QCOMPARE(client->setTimeoutBegin(sec, usec), 0);
    qint64 s = -1;
    qint64 us = -1;
    client->getTimeoutBegin(&s, &us);
    QCOMPARE(s, expectedSec);
    QCOMPARE(us, expectedUsec);
}

void tst_ModbusClient::silentUnitTimesOutAfterTheGivenTime()
{
    auto client = connectedTcp(m_server, 9); // unit 9 is not in the table: no reply at all
    QVERIFY(client);
    // 1500000 µs normalises to 1 s 500000 µs; the elapsed check at 1400 ms shows the carried
    // second is waited, as a lost carry would wait only 0.5 s.
    QCOMPARE(client->setTimeoutBegin(0, 1500000), 0);
    quint16 words[4];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client->readRegisters(0, 4, words), -1);
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 1400, qPrintable(QString::number(elapsed)));
    // The timeout flag sets this failure apart from the exception reply tested below.
    QVERIFY(client->lastFailureWasTimeout());
}

void tst_ModbusClient::largeReadsAreSplit_data()
{
    QTest::addColumn<bool>("inputRegisters");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("nb");

    QTest::newRow("holding, one") << false << 10 << 1;
    // 125 registers is the most one read request may ask for, so 126 needs at least two requests
    // and 400 at least four.
    QTest::newRow("holding, one full request") << false << 0 << 125;
    QTest::newRow("holding, one over") << false << 3 << 126;
    QTest::newRow("holding, 400") << false << 100 << 400;
    QTest::newRow("input, 250") << true << 7 << 250;
    QTest::newRow("input, 400") << true << 0 << 400;
}

void tst_ModbusClient::largeReadsAreSplit()
{
    QFETCH(bool, inputRegisters);
    QFETCH(int, address);
    QFETCH(int, nb);

    auto client = connectedTcp(m_server);
    QVERIFY(client);
    QVERIFY(tell(m_server, "RESET"));
    std::vector<quint16> words(size_t(nb), 0);
    const int rc = inputRegisters ? client->readInputRegisters(address, nb, words.data())
                                  : client->readRegisters(address, nb, words.data());
    QCOMPARE(rc, nb);
    for (int i = 0; i < nb; ++i)
        QCOMPARE(words[size_t(i)], inputRegisters ? input(address + i) : holding(address + i));

    // The requests must follow one another in address order with no gap or overlap, each within
    // 125, and together cover exactly nb registers.
    int next = address;
    for (const Request &r : requests(m_server)) {
        QCOMPARE(r.function, inputRegisters ? 4 : 3);
        QCOMPARE(r.address, next);
        QVERIFY(r.count <= 125);
        next += r.count;
    }
    QCOMPARE(next, address + nb);
}

void tst_ModbusClient::largeWritesAreSplit()
{
    auto client = connectedTcp(m_server);
    QVERIFY(client);
    QVERIFY(tell(m_server, "RESET"));
    std::vector<quint16> values(300);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = quint16(40000 + i);
    // 123 registers is the most one write request may carry, so 300 needs at least three.
    QCOMPARE(client->writeRegisters(1000, 300, values.data()), 300);
    for (const Request &r : requests(m_server))
        QVERIFY(r.count <= 123);

    // Reading the block back shows every split piece landed at its own address.
    std::vector<quint16> back(300, 0);
    QCOMPARE(client->readRegisters(1000, 300, back.data()), 300);
    QVERIFY(back == values);
}

void tst_ModbusClient::exceptionReplyIsAFailureButNoTimeout()
{
    auto client = connectedTcp(m_server);
    QVERIFY(client);
    quint16 words[2];
    // Address 5000 lies beyond the table, so the server replies with an exception instead of
    // staying silent.
    QCOMPARE(client->readRegisters(5000, 2, words), -1); // not in the table: illegal data address
    QCOMPARE(client->lastErrno(), int(EMBXILADD));
    QVERIFY(!client->lastFailureWasTimeout());
}

void tst_ModbusClient::hostNamesAreResolved()
{
    auto client = ModbusClient::newTcp("localhost", quint16(m_server.readyWords().value(0).toUInt()));
    QVERIFY(client);
    QCOMPARE(client->connect(), 0);
    QCOMPARE(client->setSlave(1), 0);
    quint16 word = 0;
    QCOMPARE(client->readRegisters(42, 1, &word), 1);
    QCOMPARE(word, holding(42));
}

// The HTTP server raises the descriptor limit; a process that holds many descriptors must not
// hand the library's select() a number beyond its set.
void tst_ModbusClient::highDescriptorNumbersAreRefused()
{
    // A soft limit of FD_SETSIZE + 64 lets the process hold descriptors past the select() set; the
    // test is skipped when the hard limit forbids that.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(FD_SETSIZE + 64))
        QSKIP("the hard descriptor limit does not reach past FD_SETSIZE");
    const rlimit saved = limit;
    limit.rlim_cur = FD_SETSIZE + 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<int> held;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd != -1);
        held.push_back(fd);
        // With an FD_SETSIZE of 1024 the loop stops after taking descriptor 1023; open hands out
        // the lowest free number, so the client's socket would get 1024 or more.
        if (fd >= FD_SETSIZE - 1)
            break;
    }
    auto client = ModbusClient::newTcp("127.0.0.1", quint16(m_server.readyWords().value(0).toUInt()));
    QVERIFY(client);
    QCOMPARE(client->connect(), -1);
    // The refusal reports EMFILE instead of passing the number to select().
    QCOMPARE(client->lastErrno(), EMFILE);

    for (int fd : held)
        ::close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // After the descriptors are closed and the limit restored, the same client connects, so a
    // refused connect leaves it usable.
    QCOMPARE(client->connect(), 0);
    QCOMPARE(client->setSlave(1), 0);
    quint16 word = 0;
    QCOMPARE(client->readRegisters(42, 1, &word), 1);
    QCOMPARE(word, holding(42));
}

void tst_ModbusClient::wideRegistersReadAndWrite()
{
    auto client = connectedTcp(m_scripted);
    QVERIFY(client);
    QVERIFY(tell(m_scripted, "RESET"));

    // The peer refuses more than 62 registers in one request, so 150 only reads when split.
    std::vector<quint16> words(300, 0);
    // Each value takes two words, low word first: wide(20) is 0x15161718, so words[0] holds 0x1718
    // and words[1] holds 0x1516.
    QCOMPARE(client->readRegisters32(20, 150, words.data()), 150);
    for (int i = 0; i < 150; ++i) {
        const quint32 value = quint32(words[size_t(2 * i + 1)]) << 16 | words[size_t(2 * i)];
        QCOMPARE(value, wide(20 + i));
    }

    std::vector<quint16> out(2 * 100);
    for (int i = 0; i < 100; ++i) {
        out[size_t(2 * i)] = quint16(0xA000 + i);     // low word
        out[size_t(2 * i + 1)] = quint16(0x0B00 + i); // high word
    }
    QCOMPARE(client->writeRegisters32(500, 100, out.data()), 100);
    // Addresses count 32-bit values, so the 100th value written sits at 599: 0x0B63 high, 0xA063
    // low.
    QCOMPARE(ask(m_scripted, "GET 500", "VALUE").value(0).toUInt(), 0x0B00A000u);
    QCOMPARE(ask(m_scripted, "GET 599", "VALUE").value(0).toUInt(), quint32(0x0B00 + 99) << 16 | (0xA000 + 99));
    std::vector<quint16> back(2 * 100, 0);
    QCOMPARE(client->readRegisters32(500, 100, back.data()), 100);
    QVERIFY(back == out);
}

void tst_ModbusClient::wideRegisterRepliesAreChecked_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("expectedErrno");
    QTest::addColumn<bool>("timeout");

    // A well-formed but short reply gives the count of values received, 8 of the 10 asked, and
    // only those are checked.
    QTest::newRow("shorter well-formed reply") << QByteArray("SHORT 2") << 8 << 0 << false;
    // A byte count that is no multiple of four cannot hold whole 32-bit values, so it is refused
    // as bad data.
    QTest::newRow("byte count no multiple of four") << QByteArray("BADCOUNT") << -1 << int(EMBBADDATA) << false;
    QTest::newRow("exception reply") << QByteArray("EXCEPTION 2") << -1 << int(EMBXILADD) << false;
    QTest::newRow("another unit answers") << QByteArray("WRONGUNIT") << -1 << int(EMBBADDATA) << false;
    QTest::newRow("no reply") << QByteArray("SILENT 1") << -1 << 0 << true;
}

void tst_ModbusClient::wideRegisterRepliesAreChecked()
{
    QFETCH(QByteArray, script);
    QFETCH(int, expected);
    QFETCH(int, expectedErrno);
    QFETCH(bool, timeout);

    auto client = connectedTcp(m_scripted);
    QVERIFY(client);
    // 300 ms keeps the silent row short.
    QCOMPARE(client->setTimeoutBegin(0, 300000), 0);
    QVERIFY(tell(m_scripted, script));
    std::vector<quint16> words(20, 0);
    QCOMPARE(client->readRegisters32(0, 10, words.data()), expected);
    if (expected >= 0) {
        for (int i = 0; i < expected; ++i)
            QCOMPARE(quint32(words[size_t(2 * i + 1)]) << 16 | words[size_t(2 * i)], wide(i));
    } else if (timeout) {
        QVERIFY(client->lastFailureWasTimeout());
    } else {
        QCOMPARE(client->lastErrno(), expectedErrno);
        QVERIFY(!client->lastFailureWasTimeout());
    }
}

void tst_ModbusClient::tcpReplyOfAnotherUnitIsRefused_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::newRow("read") << QByteArray("read");
    QTest::newRow("read, values of two registers") << QByteArray("read aligned");
    QTest::newRow("read input registers") << QByteArray("read input");
    QTest::newRow("write") << QByteArray("write");
    QTest::newRow("report slave id") << QByteArray("identify");
    QTest::newRow("write, 32-bit registers") << QByteArray("write 32");
}

// Over TCP the library checks no unit id: behind a gateway, a reply that another unit sent is
// that unit's data. It is refused as bad data, and the next request is answered by the unit.
void tst_ModbusClient::tcpReplyOfAnotherUnitIsRefused()
{
    QFETCH(QByteArray, call);
    PeerProcess device;
    QJsonObject registers;
    for (int a = 0; a < 10; ++a)
        registers.insert(QString::number(a), 100 + a);
    const QString table = QString::fromUtf8(QJsonDocument(registers).toJson(QJsonDocument::Compact));
    // Only the 32-bit write needs a peer of 32-bit values; "07ff41" is the identification reply,
    // bytes 7, 255 and 65.
    QVERIFY(device.startPython(TestEnv::testFile("peers/modbus_scripted.py"),
                               {call.endsWith("32") ? "--regs32" : "--regs16", table, "--ident", "07ff41"}));
    auto client = connectedTcp(device);
    QVERIFY(client);
    QCOMPARE(client->setTimeoutBegin(0, 300000), 0);
    quint16 words[8] = {};
    quint8 bytes[ModbusClient::ReportSlaveIdBufferSize] = {};
    const quint16 values[4] = {1, 2, 3, 4};
    const auto run = [&]() {
        if (call == "read")
            return client->readRegisters(2, 3, words);
        if (call == "read aligned")
            return client->readRegistersAligned(2, 4, words, 2);
        if (call == "read input")
            return client->readInputRegisters(2, 3, words);
        if (call == "write")
            return client->writeRegisters(2, 3, values);
        if (call == "write 32")
            return client->writeRegisters32(2, 2, values);
        return client->reportSlaveId(bytes, int(sizeof bytes));
    };
    // The peer answers the next request as another unit.
    QVERIFY(tell(device, "WRONGUNIT"));
    QCOMPARE(run(), -1);
    QCOMPARE(client->lastErrno(), int(EMBBADDATA));
    QVERIFY(!client->lastFailureWasTimeout());
    // The unit itself answers the next one.
    const int expected = call == "identify" ? 3 : call == "read aligned" ? 4 : call == "write 32" ? 2 : 3;
    QCOMPARE(run(), expected);
    if (call == "read" || call == "read input")
        QCOMPARE((QList<quint16>{words[0], words[1], words[2]}), (QList<quint16>{102, 103, 104}));
    if (call == "identify")
        QCOMPARE((QList<quint8>{bytes[0], bytes[1], bytes[2]}), (QList<quint8>{7, 255, 65}));
    if (call == "write")
        QCOMPARE(ask(device, "GET 4", "VALUE"), QStringList{"3"});
}

void tst_ModbusClient::serialPortIsTakenExclusively()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.start(dir.path()));

    // Both clients name the same end of the pair, pty.a; the peers in later tests use pty.b.
    auto first = ModbusClient::newRtu(pty.a.toLatin1(), 9600, 'N', 8, 1);
    auto second = ModbusClient::newRtu(pty.a.toLatin1(), 9600, 'N', 8, 1);
    QVERIFY(first && second);
    QCOMPARE(first->connect(), 0);
    QCOMPARE(second->connect(), -1);
    // While the first client holds the port, a second connect fails with EBUSY.
    QCOMPARE(second->lastErrno(), EBUSY);
    first->close();
    // Closing the first client releases the port, and the failed second client can connect
    // afterwards.
    QCOMPARE(second->connect(), 0);
}

namespace {

// Holding and input registers of the late-answering serial peer.
quint16 lateRegister(int address) { return quint16(address * 7 + 3); }

// The bytes that socat, at -d -d -d, reports as written to either end so far.
int bytesTransferred(PeerProcess &socat)
{
    // socat's output grows over time, so the sum counts every transfer in both directions so far.
    static const QRegularExpression report(QStringLiteral(" transferred (\\d+) bytes "));
    int sum = 0;
    for (auto it = report.globalMatch(QString::fromLatin1(socat.output())); it.hasNext();)
        sum += it.next().captured(1).toInt();
    return sum;
}

} // namespace

void tst_ModbusClient::lateSerialReplyIsNeverTakenForTheNext_data()
{
    QTest::addColumn<bool>("inputRegisters");
    QTest::newRow("holding registers") << false;
    QTest::newRow("input registers") << true;
}

// A slave answers one request after the time-out. Nothing but the order tells a serial reply
// from the next one: the late reply must be dropped, not stored as the next block's values.
void tst_ModbusClient::lateSerialReplyIsNeverTakenForTheNext()
{
    QFETCH(bool, inputRegisters);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.start(dir.path()));
    PeerProcess peer;
    QVERIFY(peer.startPython(TestEnv::testFile("peers/modbus_rtu_late.py"), {"--path", pty.b}));

    auto client = ModbusClient::newRtu(pty.a.toLatin1(), 19200, 'N', 8, 1);
    QVERIFY(client);
    QCOMPARE(client->connect(), 0);
    QCOMPARE(client->setSlave(1), 0);
    // 400 ms here against 600 ms in LATE 600: the peer answers 200 ms after the client gave up.
    QCOMPARE(client->setTimeoutBegin(0, 400000), 0);
    auto read = [&](int address, quint16 *words) {
        return inputRegisters ? client->readInputRegisters(address, 4, words) : client->readRegisters(address, 4, words);
    };

    QVERIFY(tell(peer, "LATE 600"));
    quint16 words[4] = {};
    QCOMPARE(read(0, words), -1);
    QVERIFY(client->lastFailureWasTimeout());
    // Reads alternate between addresses 100 and 0, so a late reply taken for the next request
    // would show another address's values; lateRegister(0) is 3, lateRegister(100) is 703.
    for (int pass = 0; pass < 3; ++pass) {
        for (int address : {100, 0}) {
            // Zeroed each time, so values left from the last read cannot pass.
            std::fill(std::begin(words), std::end(words), quint16(0));
            QCOMPARE(read(address, words), 4);
            for (int i = 0; i < 4; ++i)
                QCOMPARE(words[i], lateRegister(address + i));
        }
    }
}

// Bytes that wait on the port before a request (a reply that came after its time-out and
// after the input was last emptied, or noise) are no answer to it.
void tst_ModbusClient::strayInputIsNeverTakenAsAReply()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // socat at -d -d -d reports each transfer once it has written it to the other end, so the
    // test can wait until the stray bytes wait at the client's end instead of waiting for a time.
    // (Its -v dump of the bytes comes before that write.)
    PeerProcess socat;
    const QString a = dir.filePath("a");
    const QString b = dir.filePath("b");
    QVERIFY(socat.start(QStringLiteral("socat"),
                        {"-d", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, 20000,
                        "starting data transfer loop"));
    PeerProcess peer;
    QVERIFY(peer.startPython(TestEnv::testFile("peers/modbus_rtu_late.py"), {"--path", b}));
    auto client = ModbusClient::newRtu(a.toLatin1(), 19200, 'N', 8, 1);
    QVERIFY(client);
    QCOMPARE(client->connect(), 0);
    QCOMPARE(client->setSlave(1), 0);
    QCOMPARE(client->setTimeoutBegin(0, 400000), 0);
    quint16 words[4] = {};
    // The first read proves the whole chain works before stray bytes are sent.
    QCOMPARE(client->readRegisters(50, 4, words), 4); // the port is up
    // socat may report the reply after the client has read it.
    const int requestAndReply = 8 + 13;
    QTRY_COMPARE(bytesTransferred(socat), requestAndReply);
    // The peer sends a reply for 4 registers from address 0 that nobody asked for.
    QVERIFY(tell(peer, "STRAY 0 4"));
    // The 13 stray bytes wait at the client's end.
    QTRY_COMPARE_WITH_TIMEOUT(bytesTransferred(socat), requestAndReply + 13, 5000);
    // The read from 100 must return registers 100 to 103, not the stray values of 0 to 3.
    QCOMPARE(client->readRegisters(100, 4, words), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(words[i], lateRegister(100 + i));
}

void tst_ModbusClient::serialRateTheDriverCannotSetIsRefused_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("opens");
    QTest::newRow("9600") << 9600 << true;
    QTest::newRow("115200") << 115200 << true;
    // Termios has no rate constant for 256000 or for 12345, so both connects must fail.
    QTest::newRow("256000 has no driver constant") << 256000 << false;
    QTest::newRow("12345") << 12345 << false;
}

// The library runs a rate it has no constant for at 9600 bit/s without a word; such a line
// would read nothing but garbage, so its connect fails.
void tst_ModbusClient::serialRateTheDriverCannotSetIsRefused()
{
    QFETCH(int, baud);
    QFETCH(bool, opens);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.start(dir.path()));
    auto client = ModbusClient::newRtu(pty.a.toLatin1(), baud, 'N', 8, 1);
    QVERIFY(client);
    if (opens) {
        QCOMPARE(client->connect(), 0);
        return;
    }
    QCOMPARE(client->connect(), -1);
    // The refused rate fails with EINVAL.
    QCOMPARE(client->lastErrno(), EINVAL);
    // The port was let go: another context opens it.
    auto other = ModbusClient::newRtu(pty.a.toLatin1(), 9600, 'N', 8, 1);
    QCOMPARE(other->connect(), 0);
}

void tst_ModbusClient::valuesOfTwoRegistersAreNeverSplit_data()
{
    QTest::addColumn<bool>("inputRegisters");
    QTest::addColumn<int>("nb");
    QTest::newRow("holding, 400") << false << 400;
    QTest::newRow("holding, 250") << false << 250;
    QTest::newRow("input, 400") << true << 400;
}

void tst_ModbusClient::valuesOfTwoRegistersAreNeverSplit()
{
    QFETCH(bool, inputRegisters);
    QFETCH(int, nb);
    auto client = connectedTcp(m_server);
    QVERIFY(client);
    QVERIFY(tell(m_server, "RESET"));
    std::vector<quint16> words(size_t(nb), 0);
    // A group of 2 keeps both registers of each value in one request: 125 and 123 are odd, so a
    // plain split would cut a pair.
    const int rc = inputRegisters ? client->readInputRegistersAligned(10, nb, words.data(), 2)
                                  : client->readRegistersAligned(10, nb, words.data(), 2);
    QCOMPARE(rc, nb);
    for (int i = 0; i < nb; ++i)
        QCOMPARE(words[size_t(i)], inputRegisters ? input(10 + i) : holding(10 + i));
    // Requests must be contiguous from 10 and each an even count, covering exactly nb registers.
    int next = 10;
    for (const Request &r : requests(m_server)) {
        QCOMPARE(r.address, next);
        QCOMPARE(r.count % 2, 0);
        next += r.count;
    }
    QCOMPARE(next, 10 + nb);

    QVERIFY(tell(m_server, "RESET"));
    std::vector<quint16> values(300);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = quint16(30000 + i);
    // The write of 300 from 700 must also be sent in even counts.
    QCOMPARE(client->writeRegistersAligned(700, 300, values.data(), 2), 300);
    for (const Request &r : requests(m_server))
        QCOMPARE(r.count % 2, 0);
}

void tst_ModbusClient::extraSerialPortsAreListed()
{
    const QList<SerialPortList::Port> plain = SerialPortList::getPorts();
    // The list holds an empty entry and a repeat of /tmp/virtual-x; only the two distinct paths
    // may be added.
    qputenv("EXTRA_SERIAL_PORTS", "/tmp/virtual-x::/tmp/virtual-y:/tmp/virtual-x");
    const QList<SerialPortList::Port> ports = SerialPortList::getPorts();
    // Unset before the checks, so a failing check cannot leave the variable set.
    qunsetenv("EXTRA_SERIAL_PORTS");

    QCOMPARE(ports.size(), plain.size() + 2);
    // The extra ports come after the system's own, in the order first named.
    QCOMPARE(ports.at(plain.size()).portName, QStringLiteral("/tmp/virtual-x"));
    QCOMPARE(ports.at(plain.size() + 1).portName, QStringLiteral("/tmp/virtual-y"));
    // Every port needs a non-empty friendName, the listed extras included.
    for (const SerialPortList::Port &port : ports)
        QVERIFY(!port.friendName.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ModbusClient)
#include "tst_ModbusClient.moc"
