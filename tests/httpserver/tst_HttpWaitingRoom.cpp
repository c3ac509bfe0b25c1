// The waiting room on its own, with real loopback connections and a clock of the test's own:
// what a connection must send to be shown to a thread, what it hands over, and the bound of each
// of the listener's states, each one moment before and at its deadline.
#include "HttpConnection.h"
#include "HttpRequest.h"
#include "HttpTlsRoom.h"
#include "HttpWaitingRoom.h"
#include "NativeSocket.h"

#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QByteArray g_tooManyConnections =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// Accepts loopback connections and keeps their descriptors for the room.
class Acceptor : public QTcpServer
{
public:
    QList<qintptr> accepted;

protected:
    void incomingConnection(qintptr descriptor) override { accepted << descriptor; }
};

// A self-signed key and certificate, made once for the whole test.
const QSslConfiguration *tlsConfiguration()
{
    static QSslConfiguration configuration;
    static bool made = false;
    if (!made) {
        made = true;
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                  "-keyout", dir.path() + "/key.pem", "-out", dir.path() + "/cert.pem"});
        openssl.waitForFinished(30000);
        QFile cert(dir.path() + "/cert.pem");
        QFile key(dir.path() + "/key.pem");
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        configuration.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
        configuration.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    return &configuration;
}

// A room, a clock that moves only when the test says so, and clients connected to it.
class Fixture
{
public:
    explicit Fixture(const HttpServerSettings &settings, bool encrypted = false)
        : room(settings, encrypted ? tlsConfiguration() : nullptr, [this]() { return now; })
    {
        acceptor.listen(QHostAddress::LocalHost);
    }

    // A new client, admitted to the room now.
    QTcpSocket *connect()
    {
        clients.emplace_back(new QTcpSocket);
        QTcpSocket *client = clients.back().get();
        const int before = acceptor.accepted.size();
        client->connectToHost(QHostAddress::LocalHost, acceptor.serverPort());
        if (!client->waitForConnected(5000) || !QTest::qWaitFor([&]() { return acceptor.accepted.size() > before; }))
            return nullptr;
        HttpConnection connection;
        connection.descriptor = acceptor.accepted.last();
        connection.since = now;
        room.admit(connection);
        return client;
    }

    qint64 now = 1000000;
    Acceptor acceptor;
    HttpWaitingRoom room;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

bool closedByServer(QTcpSocket *client)
{
    return QTest::qWaitFor([client]() {
        client->waitForReadyRead(10);
        return client->state() == QAbstractSocket::UnconnectedState;
    });
}

} // namespace

Q_DECLARE_METATYPE(HttpRequest::RequestStatus)

class tst_HttpWaitingRoom : public QObject
{
    Q_OBJECT
private slots:
    void shownOnceItCanBeServed_data();
    void shownOnceItCanBeServed();
    void waitsEndAtTheirDeadlines_data();
    void waitsEndAtTheirDeadlines();
    void fullRoomRefusesTheLongestSilent();
    void tlsHandshakeWaitsWithoutThread();
    void silentTlsConnectionsHoldNoSocket();
};

void tst_HttpWaitingRoom::shownOnceItCanBeServed_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<qint64>("maxRequestSize");
    QTest::addColumn<qint64>("maxMultiPartSize");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    // What the thread goes on from: the bytes read beyond the head.
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("a GET one byte at a time")
        << QList<QByteArray>{"G", "ET /x HT", "TP/1.1\r", "\nHost: t\r\n", "\r", "\n"} << qint64(16000) << qint64(1000000)
        << HttpRequest::complete << QByteArray();
    QTest::newRow("a short body, once it is whole")
        << QList<QByteArray>{"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"} << qint64(16000) << qint64(1000000)
        << HttpRequest::readingBody << QByteArray("abcde");
    QTest::newRow("the next request after the first")
        << QList<QByteArray>{"GET /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n"} << qint64(16000) << qint64(1000000)
        << HttpRequest::complete << QByteArray("GET /y HTTP/1.1\r\n\r\n");
    QTest::newRow("a multipart head over its limit: refused without its body")
        << QList<QByteArray>{"POST /u HTTP/1.1\r\nX-Pad: " + QByteArray(200, 'p')
                             + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 50\r\n\r\n"}
        << qint64(16000) << qint64(100) << HttpRequest::aborted << QByteArray();
    QTest::newRow("a head longer than one read, sent at once")
        << QList<QByteArray>{"GET /x HTTP/1.1\r\nX-Long: " + QByteArray(60000, 'l') + "\r\n\r\n"} << qint64(100000)
        << qint64(1000000) << HttpRequest::complete << QByteArray();
}

void tst_HttpWaitingRoom::shownOnceItCanBeServed()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(qint64, maxRequestSize);
    QFETCH(qint64, maxMultiPartSize);
    HttpServerSettings settings;
    settings.maxRequestSize = maxRequestSize;
    settings.maxMultiPartSize = maxMultiPartSize;
    Fixture fixture(settings);
    QSignalSpy shown(&fixture.room, &HttpWaitingRoom::requestShown);
    QTcpSocket *client = fixture.connect();
    QVERIFY(client);
    for (const QByteArray &piece : qAsConst(pieces)) {
        QCOMPARE(shown.count(), 0);
        client->write(piece);
        QVERIFY(client->waitForBytesWritten(5000));
        // Each piece is read before the next one is sent: a trickled head, not one packet.
        QTest::qWait(20);
    }
    QTRY_COMPARE(shown.count(), 1);
    HttpConnection connection = fixture.room.takeShown();
    QVERIFY(connection.descriptor >= 0);
    QCOMPARE(connection.state, HttpConnection::State::waitingForThread);
    QVERIFY(connection.request);
    QTEST(connection.request->getStatus(), "status");
    QTEST(connection.input, "input");
    QCOMPARE(fixture.room.count(), 0);
    connection.close(HttpConnection::Close::now);
}

void tst_HttpWaitingRoom::waitsEndAtTheirDeadlines_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("encrypted");
    // How long after the last byte (here: the admission) the wait ends.
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QByteArray>("reply");
    const HttpServerSettings settings;
    QTest::newRow("nothing sent") << QByteArray() << false << settings.readTimeout << QByteArray();
    QTest::newRow("half a head") << QByteArray("GET /x HTTP/1.1\r\nHo") << false << settings.readTimeout << QByteArray();
    QTest::newRow("a head whose body does not come")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\nab") << false << settings.readTimeout << QByteArray();
    QTest::newRow("a request that finds no thread") << QByteArray("GET /x HTTP/1.1\r\n\r\n") << false
                                                    << settings.bounds.newcomerWaitMs << g_tooManyConnections;
    // A record that announces 80 bytes of a ClientHello, of which 3 come.
    QTest::newRow("a TLS handshake that does not end: no plain text")
        << QByteArray("\x16\x03\x01\x00\x50hel", 8) << true << settings.readTimeout << QByteArray();
}

void tst_HttpWaitingRoom::waitsEndAtTheirDeadlines()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, encrypted);
    QFETCH(int, waitMs);
    QFETCH(QByteArray, reply);
    Fixture fixture(HttpServerSettings(), encrypted);
    QTcpSocket *client = fixture.connect();
    QVERIFY(client);
    if (!sent.isEmpty()) {
        client->write(sent);
        QVERIFY(client->waitForBytesWritten(5000));
        // Read (or, in TLS, seen) by the room before its clock moves on.
        const qintptr descriptor = fixture.acceptor.accepted.last();
        QTRY_VERIFY(NativeSocket::pendingBytes(descriptor) == 0 || fixture.room.shownCount() == 1);
    }
    fixture.now += waitMs - 1;
    fixture.room.sweep();
    QVERIFY(!client->waitForReadyRead(100));
    QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(fixture.room.count(), 1);
    fixture.now += 1;
    fixture.room.sweep();
    QVERIFY(closedByServer(client));
    QCOMPARE(client->readAll(), reply);
}

void tst_HttpWaitingRoom::fullRoomRefusesTheLongestSilent()
{
    HttpServerSettings settings;
    settings.bounds.newcomersWaiting = 2;
    Fixture fixture(settings);
    QTcpSocket *first = fixture.connect();
    fixture.now += 5;
    QTcpSocket *second = fixture.connect();
    QVERIFY(first && second);
    QCOMPARE(fixture.room.count(), 2);
    fixture.now += 5;
    QTcpSocket *third = fixture.connect();
    QVERIFY(third);
    // The one that has waited longest without a word makes room, with a 503.
    QVERIFY(closedByServer(first));
    QCOMPARE(first->readAll(), g_tooManyConnections);
    QCOMPARE(second->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(fixture.room.count(), 2);
}

void tst_HttpWaitingRoom::tlsHandshakeWaitsWithoutThread()
{
    Fixture fixture(HttpServerSettings(), true);
    QSignalSpy shown(&fixture.room, &HttpWaitingRoom::requestShown);
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    const int before = fixture.acceptor.accepted.size();
    client.connectToHostEncrypted("127.0.0.1", fixture.acceptor.serverPort());
    QTRY_VERIFY(fixture.acceptor.accepted.size() > before);
    HttpConnection connection;
    connection.descriptor = fixture.acceptor.accepted.last();
    connection.since = fixture.now;
    fixture.room.admit(connection);
    // The room answers the handshake itself; the head shows the request only once it is whole.
    QTRY_VERIFY(client.isEncrypted());
    client.write("GET /x HTTP/1.1\r\nHo");
    client.flush();
    QTest::qWait(50);
    QCOMPARE(shown.count(), 0);
    client.write("st: t\r\n\r\nGET /y HTTP/1.1\r\n");
    client.flush();
    QTRY_COMPARE(shown.count(), 1);
    HttpConnection taken = fixture.room.takeShown();
    QVERIFY(taken.tls);
    QCOMPARE(taken.state, HttpConnection::State::waitingForThread);
    QVERIFY(taken.request);
    QCOMPARE(taken.request->getStatus(), HttpRequest::complete);
    QVERIFY(taken.request->isEncrypted());
    QCOMPARE(taken.input, QByteArray("GET /y HTTP/1.1\r\n"));
    QCOMPARE(fixture.room.count(), 0);
    // The session goes on in the socket the room hands over.
    taken.tls->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    taken.tls->flush();
    QByteArray reply;
    QTRY_VERIFY((reply += client.readAll()).endsWith("ok"));
    taken.close(HttpConnection::Close::now);
}

void tst_HttpWaitingRoom::silentTlsConnectionsHoldNoSocket()
{
    Fixture fixture(HttpServerSettings(), true);
    const int before = HttpTlsRoom::socketsAlive();
    for (int i = 0; i < 20; ++i)
        QVERIFY(fixture.connect());
    QCOMPARE(fixture.room.count(), 20);
    // Nothing of TLS is made for a connection that has sent nothing.
    QTest::qWait(100);
    QCOMPARE(HttpTlsRoom::socketsAlive(), before);
    // Its first byte makes one, which answers the handshake.
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    const int accepted = fixture.acceptor.accepted.size();
    client.connectToHostEncrypted("127.0.0.1", fixture.acceptor.serverPort());
    QTRY_VERIFY(fixture.acceptor.accepted.size() > accepted);
    HttpConnection connection;
    connection.descriptor = fixture.acceptor.accepted.last();
    connection.since = fixture.now;
    fixture.room.admit(connection);
    QTRY_VERIFY(client.isEncrypted());
    QCOMPARE(HttpTlsRoom::socketsAlive(), before + 1);
    // The silent ones still hold none, and their clients have been left alone.
    QCOMPARE(fixture.room.count(), 21);
    for (const auto &silent : fixture.clients)
        QCOMPARE(silent->state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_HttpWaitingRoom)
#include "tst_HttpWaitingRoom.moc"
