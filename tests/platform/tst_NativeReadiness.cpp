// The set of watched descriptors that lets the HTTP server hold thousands of idle connections:
// each is reported once for what comes, never again for bytes that stay unread, so that an idle
// or a silent connection costs nothing between its arrivals.
#include "NativeReadiness.h"
#include "NativeSocket.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Keeps the descriptors of accepted connections as they are, without a Qt socket reading them.
class RawServer : public QTcpServer
{
public:
    QList<qintptr> accepted;
    ~RawServer() override
    {
        for (const qintptr descriptor : qAsConst(accepted))
            NativeSocket::closeDescriptor(descriptor);
    }

protected:
    void incomingConnection(qintptr descriptor) override { accepted << descriptor; }
};

} // namespace

class tst_NativeReadiness : public QObject
{
    Q_OBJECT
private slots:
    void reportsEachArrivalOnce();
};

void tst_NativeReadiness::reportsEachArrivalOnce()
{
    RawServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket quiet;
    QTcpSocket talker;
    for (QTcpSocket *client : {&quiet, &talker})
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_COMPARE(server.accepted.size(), 2);
    qRegisterMetaType<qintptr>("qintptr");
    NativeReadiness readiness;
    QVERIFY(readiness.isValid());
    QSignalSpy ready(&readiness, &NativeReadiness::ready);
    for (const qintptr descriptor : qAsConst(server.accepted))
        QVERIFY(readiness.add(descriptor));
    QTest::qWait(50);
    QCOMPARE(ready.count(), 0);

    // Bytes that stay unread are reported once, and only for their connection.
    talker.write("GET / HT");
    QTRY_COMPARE(ready.count(), 1);
    QTest::qWait(100);
    QCOMPARE(ready.count(), 1);
    QByteArray peeked;
    QVERIFY(NativeSocket::peek(ready.at(0).at(0).value<qintptr>(), &peeked, 100));
    QCOMPARE(peeked, QByteArray("GET / HT"));
    // More bytes, and the end of the other connection, are news again.
    talker.write("TP/1.1\r\n\r\n");
    QTRY_COMPARE(ready.count(), 2);
    quiet.abort();
    QTRY_COMPARE(ready.count(), 3);
    QVERIFY(!NativeSocket::peek(ready.at(2).at(0).value<qintptr>(), &peeked, 100));
    // A descriptor no longer watched is not reported.
    readiness.remove(ready.at(1).at(0).value<qintptr>());
    talker.write("more");
    QTest::qWait(100);
    QCOMPARE(ready.count(), 3);
}

QTEST_GUILESS_MAIN(tst_NativeReadiness)
#include "tst_NativeReadiness.moc"
