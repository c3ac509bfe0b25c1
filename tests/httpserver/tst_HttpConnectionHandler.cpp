// End to end: the HTTP server (listener, pool, connection handlers, parser and response) run as
// tests/httpserver/testserver and driven by real clients: curl, raw Python sockets, openssl
// s_client, headless Chromium and wrk, all on loopback.
#include "HttpRequest.h"
#include "PeerProcess.h"
#include "SmallFileSystem.h"
#include "TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QByteArray g_entityTooLarge = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray g_badRequest = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 bad request\r\n";
const QByteArray g_tooManyConnections =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// The end-to-end tests' server: tests/httpserver/testserver on a config.ini of its own, with a
// document root and a temporary-file directory (TMPDIR) in a QTemporaryDir, on a port that it
// chose itself.
class TestServer
{
public:
    TestServer();
    // listener: keys of the group "listener" beyond host and port. Returns false (and warns)
    // when the server did not start.
    // options: the server's own (--quiet, --head-wait-bound MS).
    // launcher: a program and its arguments that run the server (prlimit with its options).
    bool start(const QMap<QString, QString> &listener = {}, const QStringList &options = {},
               const QStringList &launcher = {});
    qint64 pid() const { return m_peer.pid(); }
    quint16 port() const { return m_port; }
    QString url(const QString &path) const;
    QString docroot() const { return m_dir.path() + QStringLiteral("/www"); }
    QString dir() const { return m_dir.path(); }
    QString tempDir() const { return m_tempDir.isEmpty() ? m_dir.path() + QStringLiteral("/tmp") : m_tempDir; }
    // Another temporary-file directory than the server's own, set before start().
    void setTempDir(const QString &dir) { m_tempDir = dir; }
    // Files now in the server's temporary-file directory.
    QStringList tempFiles() const;
    void writeFile(const QString &relative, const QByteArray &content) const;
    QByteArray output() { return m_peer.output(); }
    void send(const QByteArray &line) { m_peer.send(line); }

    // Runs a program to its end: exit code, standard output and standard error.
    struct Run
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run run(const QString &program, const QStringList &args, const QByteArray &input = {},
                   int timeoutMs = 30000);
    // A self-signed key.pem and cert.pem in dir(), for a TLS listener.
    bool makeCertificate() const;
    // curl uploads content as the file part "file" of a form to /upload, and prints the reply's
    // head and body.
    Run upload(const QByteArray &content) const;
    // The raw-socket client tests/httpserver/peers/raw_http_client.py in one of its modes.
    QJsonObject rawClient(const QStringList &modeAndOptions, const QByteArray &request = {}, int timeoutMs = 60000);

private:
    QTemporaryDir m_dir;
    QString m_tempDir;
    PeerProcess m_peer;
    quint16 m_port = 0;
};

TestServer::TestServer()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("www"));
    QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
}

bool TestServer::start(const QMap<QString, QString> &listener, const QStringList &options, const QStringList &launcher)
{
    const QString config = m_dir.path() + QStringLiteral("/config.ini");
    {
        QSettings settings(config, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("listener"));
        settings.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("port"), 0);
        for (auto it = listener.constBegin(); it != listener.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        settings.endGroup();
        settings.beginGroup(QStringLiteral("docroot"));
        settings.setValue(QStringLiteral("path"), QStringLiteral("www"));
        settings.endGroup();
        settings.sync();
    }
    const QString server = TestEnv::binaryDir() + QStringLiteral("/tests/httpserver/testserver/http_test_server");
    // Through env(1): the upload files then land in a folder that the test can watch.
    QStringList args{QStringLiteral("TMPDIR=") + tempDir()};
    args << launcher << server << config << options;
    if (!m_peer.start(QStringLiteral("/usr/bin/env"), args))
        return false;
    if (m_peer.readyWords().isEmpty())
        return false;
    m_port = static_cast<quint16>(m_peer.readyWords().first().toUInt());
    return m_port != 0;
}

QString TestServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QStringList TestServer::tempFiles() const
{
    QStringList files = QDir(tempDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    // Temporary files may have no name at all (O_TMPFILE) until asked for one: those show only
    // as descriptors of the server that point into the folder.
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(m_peer.pid()));
    for (const QFileInfo &entry : descriptors.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = entry.symLinkTarget();
        if (target.startsWith(tempDir() + QLatin1Char('/')))
            files << target;
    }
    return files;
}

void TestServer::writeFile(const QString &relative, const QByteArray &content) const
{
    const QString path = docroot() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

TestServer::Run TestServer::run(const QString &program, const QStringList &args, const QByteArray &input,
                                int timeoutMs)
{
    Run result;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        qWarning("cannot start %s", qPrintable(program));
        return result;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        qWarning("%s did not finish within %d ms", qPrintable(program), timeoutMs);
        process.kill();
        process.waitForFinished(2000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool TestServer::makeCertificate() const
{
    return run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-keyout", dir() + "/key.pem", "-out", dir() + "/cert.pem"})
               .exitCode
           == 0;
}

TestServer::Run TestServer::upload(const QByteArray &content) const
{
    const QString file = dir() + "/upload.bin";
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
        return Run();
    out.close();
    return run("curl", {"-s", "-D", "-", "-F", "file=@" + file, url("/upload")});
}

QJsonObject TestServer::rawClient(const QStringList &modeAndOptions, const QByteArray &request, int timeoutMs)
{
    QStringList args{QStringLiteral("-u"), TestEnv::testFile(QStringLiteral("httpserver/peers/raw_http_client.py"))};
    args << modeAndOptions.first() << QString::number(m_port) << modeAndOptions.mid(1);
    const Run result = run(TestEnv::python(), args, request, timeoutMs);
    const QJsonObject object = QJsonDocument::fromJson(result.out).object();
    if (object.isEmpty())
        qWarning("raw client printed: %s %s", result.out.constData(), result.err.constData());
    return object;
}

// The resident memory of a process, in KiB; -1 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

QByteArray patterned(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>("abcdefghijklmnopqrstuvwxyz\r\n-0123456789"[i % 40]);
    return data;
}

QByteArray multipartHead(const QByteArray &boundary, qint64 contentLength)
{
    return "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" + boundary
           + "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}

QByteArray filePartHead(const QByteArray &boundary)
{
    return "--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n";
}

} // namespace

class tst_HttpConnectionHandler : public QObject
{
    Q_OBJECT
private slots:
    void keepAliveReusesConnection();
    void uploadEchoedAndTempFilesGone();
    void rawChunkedStaticFile_data();
    void rawChunkedStaticFile();
    void http10NeverChunked_data();
    void http10NeverChunked();
    void connectionEnd_data();
    void connectionEnd();
    void http10KeepAliveWithAb();
    void idleKeepAliveClosedSilently();
    void throwingHandlerAnsweredAndConnectionGoesOn();
    void headRepliesCarryNoBody();
    void pipelinedRequestsAnsweredInOrder();
    void pipelinedTlsRecordsServedOnce_data();
    void pipelinedTlsRecordsServedOnce();
    void bytesDuringStalledReplyWait_data();
    void bytesDuringStalledReplyWait();
    void refusalsReachClient_data();
    void refusalsReachClient();
    void busyServerAnswers503_data();
    void busyServerAnswers503();
    void honestRequestsNeverCut();
    void continueAnsweredBeforeBody_data();
    void continueAnsweredBeforeBody();
    void silentFloodUnderDescriptorLimit();
    void burstWaitsInTheListenQueue();
    void slowClients_data();
    void slowClients();
    void stalledReaderFreesThread();
    void abortedUploadsLeaveNoFiles_data();
    void abortedUploadsLeaveNoFiles();
    void fullDiskRefusesUpload_data();
    void fullDiskRefusesUpload();
    void shutdownRemovesUploadInProgress();
    void headStreamStopsWhenClientHasGone();
    void descriptorsRunningShort();
    void descriptorLimitRaised();
    void tlsWithOpensslClient();
    void tlsRefusalWithoutPlainText();
    void slowHandshakeKeepsItsThread();
    void stalledHandshakesHoldNoThread();
    void keptAliveTlsGivesWayAndStays();
    void silentFloodBesideTlsCalls();
    void tlsStreamBehindWaitingHead_data();
    void tlsStreamBehindWaitingHead();
    void tlsCallsBesideFailedHandshakes();
    void tlsRequestThenClientCloses_data();
    void tlsRequestThenClientCloses();
    void unparsableCertificateLogged();
    void halfSentHeadClosedCleanly();
    void multipartHeadRefusedOnItsHead();
    void uploadLimitFromConfig_data();
    void uploadLimitFromConfig();
    void chromiumLoadsPageWithAssets();
    void wrkRunWithoutErrors_data();
    void wrkRunWithoutErrors();
};

void tst_HttpConnectionHandler::keepAliveReusesConnection()
{
    TestServer server;
    server.writeFile("a.txt", "first file\n");
    server.writeFile("b.txt", "second file\n");
    QVERIFY(server.start());
    const TestServer::Run curl = TestServer::run("curl", {"-sv", server.url("/a.txt"), server.url("/json?x=7")});
    QCOMPARE(curl.exitCode, 0);
    QCOMPARE(curl.out, QByteArray("first file\n{\"success\":true,\"value\":7}"));
    QVERIFY2(curl.err.contains("Re-using existing connection"), curl.err.constData());
}

void tst_HttpConnectionHandler::uploadEchoedAndTempFilesGone()
{
    TestServer server;
    QVERIFY(server.start());
    // Line ends, dashes and every byte value inside the file: none of them may end a part.
    QByteArray content = patterned(300000);
    for (int i = 0; i < 256; ++i)
        content[1000 + i] = static_cast<char>(i);
    const TestServer::Run curl = server.upload(content);
    QCOMPARE(curl.exitCode, 0);
    const int bodyAt = curl.out.indexOf("\r\n\r\n") + 4;
    QVERIFY(curl.out.left(bodyAt).contains("X-File-Name: upload.bin\r\n"));
    QVERIFY(curl.out.mid(bodyAt) == content);
    QTRY_VERIFY_WITH_TIMEOUT(server.tempFiles().isEmpty(), 5000);
}

void tst_HttpConnectionHandler::rawChunkedStaticFile_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("one piece") << 1000;
    QTest::newRow("several pieces of the file reader") << 150000;
}

void tst_HttpConnectionHandler::rawChunkedStaticFile()
{
    QFETCH(int, size);
    TestServer server;
    const QByteArray content = patterned(size);
    server.writeFile("f.txt", content);
    QVERIFY(server.start());
    const TestServer::Run curl = TestServer::run("curl", {"-s", "--raw", server.url("/f.txt")});
    QCOMPARE(curl.exitCode, 0);
    QByteArray expected;
    for (int at = 0; at < size; at += 65536) {
        const QByteArray piece = content.mid(at, 65536);
        expected += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    expected += "0\r\n\r\n";
    QVERIFY(curl.out == expected);
}

void tst_HttpConnectionHandler::http10NeverChunked_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("small file") << 1000;
    QTest::newRow("file of several pieces") << 150000;
}

void tst_HttpConnectionHandler::http10NeverChunked()
{
    QFETCH(int, size);
    TestServer server;
    const QByteArray content = patterned(size);
    server.writeFile("f.txt", content);
    // A long read time-out: a connection left open would show as a client waiting for it.
    QVERIFY(server.start({{"readTimeout", "20000"}}));
    QElapsedTimer clock;
    clock.start();
    const TestServer::Run curl = TestServer::run("curl", {"-s", "-i", "--http1.0", server.url("/f.txt")});
    QCOMPARE(curl.exitCode, 0);
    QVERIFY(clock.elapsed() < 10000);
    const int bodyAt = curl.out.indexOf("\r\n\r\n") + 4;
    const QByteArray head = curl.out.left(bodyAt);
    QVERIFY2(!head.contains("Transfer-Encoding"), head.constData());
    QVERIFY(curl.out.mid(bodyAt) == content);
}

void tst_HttpConnectionHandler::connectionEnd_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closed");
    // The reply's Connection header: what the client is told happens next ("" for none).
    QTest::addColumn<QByteArray>("says");
    const QByteArray get = "GET /json HTTP/1.1\r\nHost: t\r\n";
    QTest::newRow("close") << get + "Connection: close\r\n\r\n" << true << QByteArray("close");
    QTest::newRow("close in other letter cases") << get + "connection: CLOSE\r\n\r\n" << true << QByteArray("close");
    QTest::newRow("close among other tokens") << get + "Connection: keep-alive, close\r\n\r\n" << true << QByteArray("close");
    QTest::newRow("keep-alive") << get + "Connection: keep-alive\r\n\r\n" << false << QByteArray();
    QTest::newRow("no header") << get + "\r\n" << false << QByteArray();
    QTest::newRow("HTTP/1.0 without keep-alive") << QByteArray("GET /json HTTP/1.0\r\n\r\n") << true << QByteArray("close");
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QByteArray("GET /json HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << false << QByteArray("keep-alive");
    QTest::newRow("HTTP/1.0 with keep-alive in lower case")
        << QByteArray("GET /json HTTP/1.0\r\nconnection: keep-alive\r\n\r\n") << false << QByteArray("keep-alive");
    QTest::newRow("HTTP/1.0 with another token only")
        << QByteArray("GET /json HTTP/1.0\r\nConnection: Upgrade\r\n\r\n") << true << QByteArray("close");
    // A reply of several pieces has no length that an HTTP/1.0 client can read: its end is the
    // end of the connection, kept alive or not.
    QTest::newRow("HTTP/1.0 with keep-alive, a file of several pieces")
        << QByteArray("GET /f.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << true << QByteArray("close");
}

void tst_HttpConnectionHandler::connectionEnd()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, closed);
    QFETCH(QByteArray, says);
    TestServer server;
    const QByteArray file = patterned(150000);
    server.writeFile("f.txt", file);
    QVERIFY(server.start({{"readTimeout", "20000"}}));
    const QJsonObject result = server.rawClient({"exchange", "--timeout", "3"}, request);
    const QByteArray reply = result.value("reply").toString().toLatin1();
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
    const int bodyAt = reply.indexOf("\r\n\r\n") + 4;
    const QByteArray head = reply.left(bodyAt);
    if (request.startsWith("GET /f.txt"))
        QVERIFY(reply.mid(bodyAt) == file);
    else
        QVERIFY(reply.endsWith("{\"success\":true,\"value\":0}"));
    QCOMPARE(result.value("eof").toBool(), closed);
    QCOMPARE(result.value("timeout").toBool(), !closed);
    QVERIFY(!result.value("reset").toBool());
    QList<QByteArray> connection;
    for (const QByteArray &line : head.split('\n')) {
        if (line.startsWith("Connection:"))
            connection << line.mid(11).trimmed();
    }
    QVERIFY2(connection == (says.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{says}), head.constData());
    // The client never needs the close to find the end of a reply that has a length.
    if (!request.startsWith("GET /f.txt"))
        QVERIFY2(head.contains("\r\nContent-Length: 26\r\n"), head.constData());
}

void tst_HttpConnectionHandler::http10KeepAliveWithAb()
{
    TestServer server;
    // The read time-out is longer than ab waits: a reply that does not say that the connection
    // stays open would leave ab waiting for its end.
    QVERIFY(server.start({{"readTimeout", "30000"}}, {"--quiet"}));
    const TestServer::Run ab =
        TestServer::run("ab", {"-k", "-n", "4", "-c", "1", "-s", "15", server.url("/json?x=3")}, {}, 60000);
    QVERIFY2(ab.exitCode == 0, ab.out + ab.err);
    QVERIFY2(QRegularExpression("Complete requests: +4\\n").match(QString::fromLatin1(ab.out)).hasMatch(), ab.out.constData());
    QVERIFY2(QRegularExpression("Failed requests: +0\\n").match(QString::fromLatin1(ab.out)).hasMatch(), ab.out.constData());
    QVERIFY2(QRegularExpression("Keep-Alive requests: +4\\n").match(QString::fromLatin1(ab.out)).hasMatch(), ab.out.constData());
}

void tst_HttpConnectionHandler::idleKeepAliveClosedSilently()
{
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "1000"}}));
    const QJsonObject result = server.rawClient({"exchange", "--timeout", "8"}, "GET /json HTTP/1.1\r\nHost: t\r\n\r\n");
    // The reply, then nothing more until the server ends the idle connection.
    QVERIFY(result.value("reply").toString().toLatin1().endsWith("\r\n\r\n{\"success\":true,\"value\":0}"));
    QVERIFY(result.value("eof").toBool());
    QVERIFY(!result.value("reset").toBool());
}

void tst_HttpConnectionHandler::throwingHandlerAnsweredAndConnectionGoesOn()
{
    TestServer server;
    QVERIFY(server.start());
    // Nothing sent yet: a plain 500 without what the handler had set, then the next request.
    const QJsonObject result = server.rawClient(
        {"exchange"}, "GET /throw HTTP/1.1\r\nHost: t\r\n\r\nGET /json?x=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const QByteArray reply = result.value("reply").toString().toLatin1();
    QVERIFY2(reply.startsWith("HTTP/1.1 500 Internal error\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n"),
             reply.constData());
    QVERIFY(reply.endsWith("{\"success\":true,\"value\":2}"));
    QTRY_VERIFY(QString::fromUtf8(server.output()).contains(
        QRegularExpression("HttpConnectionHandler \\(0x[0-9a-f]+\\): An uncatched exception occured in the request handler")));

    // A piece already sent: the reply stays cut, without the end of the chunked body, and the
    // connection ends there.
    const QJsonObject cut = server.rawClient(
        {"exchange"},
        "GET /throw?after=piece HTTP/1.1\r\nHost: t\r\n\r\nGET /json?x=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    QCOMPARE(cut.value("reply").toString().toLatin1(),
             QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n"));
    QVERIFY(cut.value("eof").toBool() || cut.value("reset").toBool());
    const TestServer::Run curl = TestServer::run("curl", {"-s", server.url("/throw?after=piece")});
    QCOMPARE(curl.exitCode, 18); // partial file
}

void tst_HttpConnectionHandler::headRepliesCarryNoBody()
{
    TestServer server;
    server.writeFile("a.txt", "some text\n");
    QVERIFY(server.start());
    const TestServer::Run curl = TestServer::run("curl", {"-sv", "-I", server.url("/a.txt"), server.url("/json")});
    QCOMPARE(curl.exitCode, 0);
    QCOMPARE(curl.out.count("HTTP/1.1 200 OK"), 2);
    QVERIFY(!curl.out.contains("some text"));
    QVERIFY2(curl.err.contains("Re-using existing connection"), curl.err.constData());

    // A body after a HEAD reply would be read as the start of the next reply.
    const QJsonObject result = server.rawClient(
        {"exchange"}, "HEAD /a.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const QByteArray reply = result.value("reply").toString().toLatin1();
    const int second = reply.indexOf("HTTP/1.1 200 OK", 1);
    QVERIFY2(second > 0, reply.constData());
    QVERIFY(reply.left(second).endsWith("\r\n\r\n"));
    QVERIFY(reply.endsWith("\r\n\r\n{\"success\":true,\"value\":0}"));
}

void tst_HttpConnectionHandler::pipelinedRequestsAnsweredInOrder()
{
    TestServer server;
    QVERIFY(server.start());
    const QByteArray requests = "GET /json?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                                "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                                "hello world"
                                "GET /json?x=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const QJsonObject result = server.rawClient({"exchange"}, requests);
    const QByteArray reply = result.value("reply").toString().toLatin1();
    QCOMPARE(reply.count("HTTP/1.1 200 OK\r\n"), 3);
    const int first = reply.indexOf("{\"success\":true,\"value\":1}");
    const int second = reply.indexOf("\r\n\r\nhello world");
    const int third = reply.indexOf("{\"success\":true,\"value\":3}");
    QVERIFY2(first > 0 && second > first && third > second, reply.constData());
    QVERIFY(result.value("eof").toBool());
}

void tst_HttpConnectionHandler::pipelinedTlsRecordsServedOnce_data()
{
    QTest::addColumn<int>("requests");
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
    QTest::newRow("five") << 5;
}

void tst_HttpConnectionHandler::pipelinedTlsRecordsServedOnce()
{
    QFETCH(int, requests);
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}}));
    // Each request in a TLS record of its own, all in one go: the later ones are decrypted while
    // the first one is being answered.
    QByteArray pipelined;
    for (int i = 1; i <= requests; ++i)
        pipelined += "GET /json?x=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: t\r\n"
                     + (i == requests ? "Connection: close\r\n" : "") + "\r\n";
    const QJsonObject result =
        server.rawClient({"tlsrecords", "--timeout", "10"}, pipelined);
    const QByteArray reply = result.value("reply").toString().toLatin1();
    QCOMPARE(reply.count("HTTP/1.1 200 OK\r\n"), requests);
    int at = 0;
    for (int i = 1; i <= requests; ++i) {
        const int next = reply.indexOf("{\"success\":true,\"value\":" + QByteArray::number(i) + "}", at);
        QVERIFY2(next >= at, reply.constData());
        at = next;
    }
    QVERIFY(result.value("eof").toBool());
    // The server lives on: a later client is served.
    const TestServer::Run curl = TestServer::run("curl", {"-sk", server.url("/json?x=9").replace("http:", "https:")});
    QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":9}"));
}

void tst_HttpConnectionHandler::bytesDuringStalledReplyWait_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("then");
    QTest::addColumn<bool>("halfClose");
    QTest::addColumn<int>("replies");
    const QByteArray next = "GET /json?x=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    QTest::newRow("stray line end") << false << QByteArray("\r\n") << false << 1;
    QTest::newRow("pipelined request") << false << next << false << 2;
    QTest::newRow("half-close") << false << QByteArray() << true << 1;
    QTest::newRow("TLS, stray line end") << true << QByteArray("\r\n") << false << 1;
    QTest::newRow("TLS, pipelined request") << true << next << false << 2;
}

void tst_HttpConnectionHandler::bytesDuringStalledReplyWait()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, then);
    QFETCH(bool, halfClose);
    QFETCH(int, replies);
    TestServer server;
    // Larger than what the buffers between server and client hold, so that the reply stalls.
    const QByteArray content = patterned(8 * 1024 * 1024);
    server.writeFile("big.txt", content);
    QMap<QString, QString> listener;
    if (tls) {
        QVERIFY(server.makeCertificate());
        listener = {{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}};
    }
    QVERIFY(server.start(listener));
    // The first request keeps the connection unless a second one says otherwise.
    const QByteArray request = QByteArray("GET /big.txt HTTP/1.1\r\nHost: t\r\n")
                               + (replies == 1 && !halfClose ? "Connection: close\r\n" : "") + "\r\n";
    QStringList options{"blocked", "--size", "4096", "--wait", "1", "--timeout", "20"};
    if (tls)
        options << "--tls";
    if (halfClose)
        options << "--half-close";
    else
        options << "--then-hex" << QString::fromLatin1(then.toHex());
    const QJsonObject result = server.rawClient(options, request);
    const QJsonArray got = result.value("replies").toArray();
    QCOMPARE(got.size(), replies);
    QCOMPARE(result.value("trailing").toInt(), 0);
    QVERIFY(got.at(0).toObject().value("head").toString().startsWith("HTTP/1.1 200 OK\r\n"));
    QCOMPARE(got.at(0).toObject().value("body_size").toInt(), content.size());
    QCOMPARE(got.at(0).toObject().value("body_md5").toString(),
             QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    if (replies == 2)
        QCOMPARE(got.at(1).toObject().value("body_size").toInt(), int(strlen("{\"success\":true,\"value\":2}")));
    QVERIFY(result.value("eof").toBool() || halfClose);
}

void tst_HttpConnectionHandler::refusalsReachClient_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("keepSending");
    QTest::addColumn<QByteArray>("expected");
    // A line that is no request line is a bad request, not one over a limit.
    QTest::newRow("request line without version") << QByteArray("GET /\r\n\r\n") << 0 << g_badRequest;
    QTest::newRow("request line of one word") << QByteArray("R\r\n\r\n") << 0 << g_badRequest;
    QTest::newRow("request line of four parts") << QByteArray("GET /json HTTP/1.1 x\r\nHost: t\r\n\r\n") << 0
                                                << g_badRequest;
    QTest::newRow("request line over the limit")
        << "GET /" + QByteArray(17000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n" << 0 << g_entityTooLarge;
    QTest::newRow("header block over the limit")
        << "GET / HTTP/1.1\r\nX-Long: " + QByteArray(17000, 'a') + "\r\n\r\n" << 0 << g_entityTooLarge;
    QTest::newRow("8001 empty lines") << QByteArray(8001 * 2, '\n').replace("\n\n", "\r\n") << 0 << g_entityTooLarge;
    QTest::newRow("declared body over the limit")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\n\r\n") << 0 << g_entityTooLarge;
    QTest::newRow("client goes on uploading after the refusal")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 900000\r\n\r\n") << 400000
        << g_entityTooLarge;
    QTest::newRow("multipart body goes on after the refusal")
        << multipartHead("XyZ", 5000000) + filePartHead("XyZ") << 600000 << g_entityTooLarge;
    QTest::newRow("Content-Length not a number")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\nGET /json HTTP/1.1\r\n\r\n") << 0
        << g_badRequest;
    QTest::newRow("negative Content-Length")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n") << 0 << g_badRequest;
    QTest::newRow("conflicting Content-Length")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\ncontent-length: 30\r\n\r\nabc") << 0
        << g_badRequest;
    // The body of a request whose length header is not read must not come through as a request.
    QTest::newRow("zero byte in a header name")
        << "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length" + QByteArray(1, '\0')
               + ": 36\r\n\r\nGET /json?x=9 HTTP/1.1\r\nHost: t\r\n\r\n"
        << 0 << g_badRequest;
    QTest::newRow("header line without a colon")
        << QByteArray("GET /json HTTP/1.1\r\nHost: t\r\nbroken line\r\n\r\n") << 0 << g_badRequest;
    QTest::newRow("chunked request body")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") << 0
        << g_badRequest;
}

void tst_HttpConnectionHandler::refusalsReachClient()
{
    QFETCH(QByteArray, request);
    QFETCH(int, keepSending);
    QFETCH(QByteArray, expected);
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "20000"}}));
    const QJsonObject result =
        server.rawClient({"exchange", "--keep-sending", QString::number(keepSending), "--timeout", "15"}, request);
    QCOMPARE(result.value("reply").toString().toLatin1(), expected);
    QVERIFY(result.value("eof").toBool());
    QVERIFY(!result.value("reset").toBool());
    // Closed by the server soon after the reply, not by the read time-out.
    QVERIFY(result.value("seconds").toDouble() < 10);
}

void tst_HttpConnectionHandler::busyServerAnswers503_data()
{
    // The one more client sends a request, or an upload that it sends whole before it reads, as
    // simple clients do, larger than what the system's buffers hold: the refusal drains the
    // upload, so the client reads the 503 instead of a reset.
    QTest::addColumn<int>("extraBody");
    QTest::newRow("a request") << 0;
    QTest::newRow("an upload still being sent") << 20000000;
}

void tst_HttpConnectionHandler::busyServerAnswers503()
{
    QFETCH(int, extraBody);
    TestServer server;
    QVERIFY(server.start({{"maxThreads", "3"}, {"readTimeout", "20000"}, {"maxMultiPartSize", "30000000"}},
                         {"--newcomer-wait", "300"}));
    // Three requests being served hold the three threads for longer than a newcomer waits.
    const QJsonObject result = server.rawClient(
        {"hold", "--count", "3", "--path", "/sleep?ms=3000&announce=1", "--extra-body", QString::number(extraBody)});
    QCOMPARE(result.value("extra").toString().toLatin1(), g_tooManyConnections);
    QVERIFY(result.value("eof").toBool());
    QVERIFY(!result.value("reset").toBool());
    QVERIFY(result.value("served_after_release").toBool());
}

void tst_HttpConnectionHandler::honestRequestsNeverCut()
{
    // Two threads for 150 honest clients of every kind at once, behind twenty silent
    // connections, and a connection that waits for its head gives way after a millisecond: a
    // request that has arrived is still answered, however long it waited for a thread, and
    // every reply is its own request's.
    TestServer server;
    QVERIFY(server.start({{"maxThreads", "2"}, {"maxMultiPartSize", "10000000"}},
                         {"--quiet", "--head-wait-bound", "1", "--newcomer-wait", "60000"}));
    const QJsonObject result =
        server.rawClient({"burst", "--clients", "150", "--silent", "20", "--upload-bytes", "200000"}, {}, 120000);
    const QByteArray text = QJsonDocument(result).toJson(QJsonDocument::Compact);
    QVERIFY2(result.value("cut").toInt() == 0 && result.value("wrong").toInt() == 0, text.constData());
    QVERIFY2(result.value("ok").toInt() == 150, text.constData());
}

void tst_HttpConnectionHandler::continueAnsweredBeforeBody_data()
{
    // The client sends the head, waits for an interim reply, then sends the body. interim: what
    // it has received before it sends the body (a refusal ends the connection there).
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("body");
    QTest::addColumn<QByteArray>("interim");
    QTest::addColumn<QByteArray>("replyEnd");
    const QByteArray post = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    QTest::newRow("a body that waits for it")
        << post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n" << 5 << interim << QByteArray("\r\n\r\nbbbbb");
    QTest::newRow("the expectation in other letter cases")
        << post + "expect: 100-Continue\r\nContent-Length: 5\r\n\r\n" << 5 << interim << QByteArray("\r\n\r\nbbbbb");
    QTest::newRow("a body over the limit: refused without it")
        << post + "Expect: 100-continue\r\nContent-Length: 20000\r\n\r\n" << 20000 << g_entityTooLarge
        << g_entityTooLarge;
    // An HTTP/1.0 client cannot read an interim reply; it sends its body after a wait.
    QTest::newRow("HTTP/1.0: no interim reply")
        << QByteArray("POST /echo HTTP/1.0\r\nHost: t\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
                      "Content-Length: 5\r\n\r\n")
        << 5 << QByteArray() << QByteArray("\r\n\r\nbbbbb");
}

void tst_HttpConnectionHandler::continueAnsweredBeforeBody()
{
    QFETCH(QByteArray, head);
    QFETCH(int, body);
    QFETCH(QByteArray, interim);
    QFETCH(QByteArray, replyEnd);
    TestServer server;
    QVERIFY(server.start());
    const QString wait = interim.isEmpty() ? QStringLiteral("0.5") : QStringLiteral("10");
    const QJsonObject result =
        server.rawClient({"continue", "--body", QString::number(body), "--wait", wait}, head);
    QCOMPARE(result.value("interim").toString().toLatin1(), interim);
    const QByteArray reply = result.value("reply").toString().toLatin1();
    QVERIFY2(reply.endsWith(replyEnd), reply.constData());
    QVERIFY(!result.value("reset").toBool());
}

void tst_HttpConnectionHandler::silentFloodUnderDescriptorLimit()
{
    // A limit of 256 descriptors, soft and hard, that nothing can raise, and 600 connections
    // that send nothing: they fill the server's room and the system's queue before it. A client
    // that sends its request behind them is still answered, at once: those that have waited
    // longest without a request make room.
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "30000"}}, {"--quiet"}, {"prlimit", "--nofile=256:256"}));
    QProcess holder;
    holder.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "silent",
                                     QString::number(server.port()), "--count", "600", "--seconds", "60"});
    QVERIFY(holder.waitForStarted());
    const auto stop = qScopeGuard([&]() {
        holder.kill();
        holder.waitForFinished(5000);
    });
    QByteArray held;
    QTRY_VERIFY_WITH_TIMEOUT((held += holder.readAllStandardOutput()).startsWith("READY"), 30000);
    const TestServer::Run curl = TestServer::run("curl", {"-s", "-m", "5", server.url("/json?x=7")});
    QVERIFY2(curl.out == "{\"success\":true,\"value\":7}", QByteArray("curl " + QByteArray::number(curl.exitCode)).constData());
}

void tst_HttpConnectionHandler::burstWaitsInTheListenQueue()
{
    TestServer server;
    // Ten threads for thirty times as many clients; the wait for a thread is long enough for a
    // loaded machine.
    QVERIFY(server.start({{"maxThreads", "10"}}, {"--quiet", "--newcomer-wait", "20000"}));
    // While the server takes no connection, the system completes the handshakes of as many
    // clients as its listen queue holds; it drops those of the others, which then wait a second
    // and more for each retry.
    const QString pid = QString::number(server.pid());
    QCOMPARE(TestServer::run("kill", {"-STOP", pid}).exitCode, 0);
    auto resume = qScopeGuard([&]() { TestServer::run("kill", {"-CONT", pid}); });
    const int burst = 300;
    QObject owner;
    QList<QTcpSocket *> clients;
    for (int i = 0; i < burst; ++i) {
        auto *client = new QTcpSocket(&owner);
        client->connectToHost(QHostAddress::LocalHost, server.port());
        clients << client;
    }
    auto connected = [&]() {
        return std::count_if(clients.cbegin(), clients.cend(),
                             [](QTcpSocket *client) { return client->state() == QAbstractSocket::ConnectedState; });
    };
    QTRY_COMPARE_WITH_TIMEOUT(connected(), burst, 5000);
    resume.dismiss();
    QCOMPARE(TestServer::run("kill", {"-CONT", pid}).exitCode, 0);
    // Each is served: the threads come free as fast as they answer, and those who wait for one
    // are not refused meanwhile.
    for (QTcpSocket *client : qAsConst(clients))
        client->write("GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    for (QTcpSocket *client : qAsConst(clients)) {
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 30000);
        const QByteArray reply = client->readAll();
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
    }
}

void tst_HttpConnectionHandler::slowClients_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("head");
    QTest::addColumn<QByteArray>("replyStart");
    const QByteArray get = "GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    QTest::newRow("request line and headers trickle past the read time-out") << get << 0 << QByteArray();
    const QByteArray post = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                            "Content-Length: ";
    // 30 pieces 0.1 s apart: three read time-outs in all, but never a pause as long as one.
    QTest::newRow("body that never pauses for a read time-out")
        << post + "30\r\n\r\n" + QByteArray(30, 'b') << post.size() + 6 << QByteArray("HTTP/1.1 200 OK");
    // 100 pieces: ten read time-outs, beyond the request's overall deadline.
    QTest::newRow("body that outlasts the request deadline")
        << post + "100\r\n\r\n" + QByteArray(100, 'b') << post.size() + 7 << QByteArray();
}

void tst_HttpConnectionHandler::slowClients()
{
    QFETCH(QByteArray, request);
    QFETCH(int, head);
    QFETCH(QByteArray, replyStart);
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "1000"}}));
    const QJsonObject result =
        server.rawClient({"pieces", "--interval", "0.1", "--head", QString::number(head), "--timeout", "5"}, request);
    const QByteArray reply = result.value("reply").toString().toLatin1();
    if (replyStart.isEmpty()) {
        QVERIFY2(reply.isEmpty(), reply.constData());
        QVERIFY(result.value("eof").toBool() || result.value("reset").toBool());
        QVERIFY(result.value("sent").toInt() < request.size());
    } else {
        QVERIFY2(reply.startsWith(replyStart), reply.constData());
        QVERIFY(reply.endsWith("\r\n\r\n" + QByteArray(30, 'b')));
    }
}

void tst_HttpConnectionHandler::stalledReaderFreesThread()
{
    TestServer server;
    // One thread only: while the stalled download holds it, nobody else is served.
    QVERIFY(server.start({{"maxThreads", "1"}, {"readTimeout", "1000"}}));
    QProcess stalled;
    stalled.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "stall",
                                      QString::number(server.port()), "--stall", "8"});
    QVERIFY(stalled.waitForStarted());
    stalled.write("GET /big?size=500000000 HTTP/1.1\r\nHost: t\r\n\r\n");
    stalled.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("TestServer: big reply ended, write failed"), 7000);
    // The client still sleeps, and the one thread serves the next client.
    QCOMPARE(stalled.state(), QProcess::Running);
    const TestServer::Run curl = TestServer::run("curl", {"-s", server.url("/json?x=5")});
    QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":5}"));
    QTRY_COMPARE_WITH_TIMEOUT(stalled.state(), QProcess::NotRunning, 30000);
    const QJsonObject result = QJsonDocument::fromJson(stalled.readAllStandardOutput()).object();
    QVERIFY(result.value("received").toDouble() < 500000000.0);
}

void tst_HttpConnectionHandler::abortedUploadsLeaveNoFiles_data()
{
    QTest::addColumn<QStringList>("client");
    QTest::addColumn<int>("bodySent");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("limit");
    // An empty client: the test ends the client itself once the upload's file is there.
    QTest::newRow("client hangs up mid-upload") << QStringList() << 200000 << QByteArray() << "300000";
    QTest::newRow("client falls silent mid-upload") << QStringList{"exchange", "--timeout", "4"} << 200000 << QByteArray()
                                                    << "300000";
    // A limit allows its own value: a body one byte over it is refused.
    QTest::newRow("body reaches the multipart limit") << QStringList{"exchange"} << 300000 << g_entityTooLarge << "299999";
}

void tst_HttpConnectionHandler::abortedUploadsLeaveNoFiles()
{
    QFETCH(QStringList, client);
    QFETCH(int, bodySent);
    QFETCH(QByteArray, expected);
    QFETCH(QString, limit);
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "1000"}, {"maxMultiPartSize", limit}}));
    const QByteArray request = multipartHead("b0und", 300000) + (filePartHead("b0und") + patterned(bodySent)).left(bodySent);
    if (client.isEmpty()) {
        // A client that closed at once could be gone before the server has even read the head:
        // the folder would be empty because nothing was there yet. The hang-up comes once the
        // upload's file exists.
        QProcess uploader;
        uploader.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "exchange",
                                           QString::number(server.port()), "--timeout", "20"});
        QVERIFY(uploader.waitForStarted());
        uploader.write(request);
        uploader.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(!server.tempFiles().isEmpty(), 5000);
        uploader.kill();
        QVERIFY(uploader.waitForFinished(5000));
    } else {
        const QJsonObject result = server.rawClient(client, request);
        QCOMPARE(result.value("reply").toString().toLatin1(), expected);
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.tempFiles().isEmpty(), 5000);
}

void tst_HttpConnectionHandler::fullDiskRefusesUpload_data()
{
    // Kilobytes left free in the temporary-file directory for an upload of 300000 bytes.
    QTest::addColumn<int>("freeKb");
    QTest::newRow("the body does not fit") << 150;
    QTest::newRow("the body fits, its file does not") << 450;
}

void tst_HttpConnectionHandler::fullDiskRefusesUpload()
{
    QFETCH(int, freeKb);
    SmallFileSystem disk(1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    TestServer server;
    server.setTempDir(disk.path());
    QVERIFY(server.start());
    const QByteArray content = patterned(300000);
    const QString file = server.dir() + "/upload.bin";
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(content);
    out.close();
    const QStringList upload{"-s", "-D", "-", "-F", "file=@" + file, server.url("/upload")};

    QVERIFY(disk.leaveFree(freeKb));
    const TestServer::Run refused = TestServer::run("curl", upload);
    QCOMPARE(refused.exitCode, 0);
    QVERIFY2(refused.out.startsWith("HTTP/1.1 507 insufficient storage\r\nConnection: close\r\n\r\n"
                                    "507 The upload could not be stored\r\n"),
             refused.out.constData());
    QTRY_VERIFY2_WITH_TIMEOUT(server.output().contains("the upload could not be stored, No space left on device"),
                              server.output().right(2000).constData(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(server.tempFiles().isEmpty(), 5000);

    // With room again the same upload comes through whole.
    disk.removeFiller();
    const TestServer::Run echoed = TestServer::run("curl", upload);
    QCOMPARE(echoed.exitCode, 0);
    QVERIFY2(echoed.out.startsWith("HTTP/1.1 200 OK\r\n"), echoed.out.left(200).constData());
    QVERIFY(echoed.out.mid(echoed.out.indexOf("\r\n\r\n") + 4) == content);
    QTRY_VERIFY_WITH_TIMEOUT(server.tempFiles().isEmpty(), 5000);
}

void tst_HttpConnectionHandler::shutdownRemovesUploadInProgress()
{
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "20000"}}));
    QProcess uploader;
    uploader.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "exchange",
                                       QString::number(server.port()), "--timeout", "20"});
    QVERIFY(uploader.waitForStarted());
    uploader.write(multipartHead("b0und", 300000) + filePartHead("b0und") + patterned(100000));
    uploader.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(!server.tempFiles().isEmpty(), 5000);
    server.send("quit");
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("STOPPED"), 10000);
    QVERIFY2(server.tempFiles().isEmpty(), qPrintable(server.tempFiles().join(' ')));
    QTRY_COMPARE_WITH_TIMEOUT(uploader.state(), QProcess::NotRunning, 30000);
}

void tst_HttpConnectionHandler::headStreamStopsWhenClientHasGone()
{
    TestServer server;
    QVERIFY(server.start());
    // curl reads the header block of the HEAD reply and goes; the handler, still streaming a
    // body that nobody receives, must see its writes fail.
    const TestServer::Run curl =
        TestServer::run("curl", {"-s", "-I", "-m", "5", server.url("/big?size=100000000000000")});
    QVERIFY2(curl.out.startsWith("HTTP/1.1 200 OK\r\n"), curl.out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("TestServer: big reply ended, write failed"), 10000);
    QVERIFY(!server.output().contains("TestServer: big reply ended, complete"));
}

void tst_HttpConnectionHandler::descriptorsRunningShort()
{
    TestServer server;
    // The descriptor limit of a default login, soft and hard: nothing to raise.
    // Quiet for load: the log goes to a pipe that the test reads only now and then. The
    // machine is loaded so much that a thread may not get to a head within the usual bound of
    // a slow head; here no connection may be taken over, so none is cut for being slow.
    QVERIFY(server.start({{"readTimeout", "20000"}}, {"--quiet", "--head-wait-bound", "20000"},
                         {"prlimit", "--nofile=1024"}));
    // Uploads that hold their files for two seconds, together far past the limit: one of 3000
    // one-byte files, forty at the bound of file parts; and clients that arrive meanwhile, while
    // the uploads take their descriptors. Twice: a thread that cannot start ends the process
    // only when it comes at the wrong moment.
    for (int round = 0; round < 2; ++round) {
        // Run beside the event loop, which keeps reading the server's log: a log pipe left full
        // would stop the server, not the descriptors.
        QProcess crowd;
        crowd.start(TestEnv::python(),
                    {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "crowd", QString::number(server.port()),
                     "--big-parts", "3000", "--uploads", "40", "--parts", QString::number(HttpRequest::maxFileParts),
                     "--arrivals", "100", "--interval", "0.001"});
        QVERIFY(crowd.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(crowd.state(), QProcess::NotRunning, 90000);
        const QJsonObject result = QJsonDocument::fromJson(crowd.readAllStandardOutput()).object();
        // The process stayed up and serves.
        const TestServer::Run curl = TestServer::run("curl", {"-s", "-m", "10", server.url("/json?x=4")});
        QByteArray log;
        // Every upload that found no descriptor for its file says so; what else was said matters.
        for (const QByteArray &line : server.output().split('\n'))
            if (!line.contains("error writing temp file"))
                log += line + '\n';
        QVERIFY2(curl.out == "{\"success\":true,\"value\":4}",
                 QByteArray("curl " + QByteArray::number(curl.exitCode) + ": " + curl.out + "\n" + log.right(3000))
                     .constData());
        QCOMPARE(result.value("big").toString().toLatin1(), g_entityTooLarge);
        int slept = 0;
        for (const QJsonValue &value : result.value("replies").toArray()) {
            const QByteArray reply = value.toString().toLatin1();
            // Served, or refused as busy or too large; never cut off by the end of the process.
            QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n") || reply == g_tooManyConnections
                         || reply == g_entityTooLarge,
                     reply.constData());
            slept += reply.endsWith("\r\n\r\nslept") ? 1 : 0;
        }
        QVERIFY(slept > 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.tempFiles().isEmpty(), 5000);
}

void tst_HttpConnectionHandler::descriptorLimitRaised()
{
    TestServer server;
    QVERIFY(server.start({}, {"--quiet"}, {"prlimit", "--nofile=1024:4096"}));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(server.pid()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    QVERIFY2(QRegularExpression("Max open files +4096 +4096 ").match(text).hasMatch(), qPrintable(text));
}

void tst_HttpConnectionHandler::tlsWithOpensslClient()
{
    TestServer server;
    server.writeFile("a.txt", "over TLS\n");
    QVERIFY(server.makeCertificate());
    // Names relative to the directory of config.ini, not to the working directory.
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}}));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server.port());
    const QByteArray request = "GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

    const TestServer::Run modern = TestServer::run("openssl", {"s_client", "-connect", address, "-ign_eof"}, request);
    QVERIFY2(modern.out.contains("HTTP/1.1 200 OK\r\n"), modern.out.constData());
    QVERIFY(modern.out.contains("\r\n\r\n9\r\nover TLS\n\r\n0\r\n\r\n"));
    QVERIFY(modern.out.contains("TLSv1.3") || modern.out.contains("TLSv1.2"));

    const TestServer::Run tls12 =
        TestServer::run("openssl", {"s_client", "-connect", address, "-tls1_2", "-ign_eof"}, request);
    QVERIFY2(tls12.out.contains("HTTP/1.1 200 OK\r\n"), tls12.out.constData());

    // An old protocol is refused by the server, even where the client would allow it.
    const TestServer::Run tls11 = TestServer::run(
        "openssl", {"s_client", "-connect", address, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-ign_eof"}, request);
    QVERIFY(tls11.exitCode != 0);
    QVERIFY(!tls11.out.contains("HTTP/1.1"));

    const TestServer::Run curl = TestServer::run("curl", {"-sk", "https://" + address + "/a.txt"});
    QCOMPARE(curl.out, QByteArray("over TLS\n"));
}

void tst_HttpConnectionHandler::tlsRefusalWithoutPlainText()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    // No thread for anyone: every connection is refused.
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", "0"}}));
    // The start of a ClientHello: a TLS client reads whatever comes as a TLS record, and plain
    // text there is garbage ("wrong version number"); it gets the end of the stream instead.
    const QByteArray hello = QByteArray::fromHex("160301002c010000280303") + QByteArray(32, 'r');
    const QJsonObject result = server.rawClient({"exchange", "--timeout", "5"}, hello);
    QCOMPARE(result.value("reply").toString(), QString());
    QVERIFY(result.value("eof").toBool());
    QVERIFY(!result.value("reset").toBool());
    const TestServer::Run curl = TestServer::run("curl", {"-sS", "-k", server.url("/json").replace("http:", "https:")});
    QVERIFY(curl.exitCode != 0);
    QVERIFY2(!curl.err.contains("wrong version number"), curl.err.constData());
}

void tst_HttpConnectionHandler::slowHandshakeKeepsItsThread()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", "1"}},
                         {"--head-wait-bound", "300", "--newcomer-wait", "20000"}));
    // The one thread takes a client whose ClientHello arrives in two pieces, 1.2 s apart.
    QProcess slow;
    slow.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "tlsslow",
                                   QString::number(server.port()), "--wait", "1.2", "--timeout", "20"});
    QVERIFY(slow.waitForStarted());
    slow.write("GET /json?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    slow.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("Starting encryption"), 5000);
    // Another client waits meanwhile: a handshake is bound by the read time-out, not by the
    // bound of a head, so the slow one keeps its thread, and the other is served after it.
    const TestServer::Run curl = TestServer::run("curl", {"-sS", "-k", server.url("/json?x=2").replace("http:", "https:")});
    QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":2}"));
    QVERIFY(slow.waitForFinished(20000));
    const QJsonObject result = QJsonDocument::fromJson(slow.readAllStandardOutput()).object();
    QVERIFY2(result.value("handshake").toBool(), qPrintable(result.value("error").toString()));
    QVERIFY(result.value("reply").toString().endsWith("{\"success\":true,\"value\":1}"));
}

void tst_HttpConnectionHandler::stalledHandshakesHoldNoThread()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", "4"}},
                         {"--head-wait-bound", "300", "--newcomer-wait", "1000"}));
    // Many more clients than threads send a ClientHello and then nothing.
    QProcess stalled;
    stalled.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "silent",
                                      QString::number(server.port()), "--count", "150", "--hello", "--seconds", "30"});
    QByteArray held;
    QTRY_VERIFY_WITH_TIMEOUT((held += stalled.readAllStandardOutput()).startsWith("READY 150"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(server.output().count("Starting encryption") >= 4, 10000);
    // One whose ClientHello comes in two pieces, 1.35 s apart.
    QProcess slow;
    slow.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "tlsslow",
                                   QString::number(server.port()), "--wait", "1.35", "--timeout", "20"});
    QVERIFY(slow.waitForStarted());
    slow.write("GET /json?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    slow.closeWriteChannel();
    // Honest clients meanwhile, one after the other: none waits behind the stalled ones.
    for (int i = 2; i < 10; ++i) {
        const TestServer::Run curl = TestServer::run(
            "curl", {"-sS", "-k", "--max-time", "5", server.url("/json?x=%1").arg(i).replace("http:", "https:")});
        QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":") + QByteArray::number(i) + "}");
    }
    QVERIFY(slow.waitForFinished(20000));
    const QJsonObject result = QJsonDocument::fromJson(slow.readAllStandardOutput()).object();
    QVERIFY2(result.value("handshake").toBool(), qPrintable(result.value("error").toString()));
    QVERIFY(result.value("reply").toString().endsWith("{\"success\":true,\"value\":1}"));
    stalled.kill();
    stalled.waitForFinished(5000);
}

void tst_HttpConnectionHandler::keptAliveTlsGivesWayAndStays()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", "1"}}));
    QProcess kept;
    kept.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "tlskeep",
                                   QString::number(server.port()), "--timeout", "20"});
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += kept.readAllStandardOutput()).startsWith("READ"), 10000);
    // The one thread holds the kept-alive connection: it gives it back to wait without a thread.
    const TestServer::Run curl = TestServer::run("curl", {"-sS", "-k", "--max-time", "5",
                                                          server.url("/json?x=3").replace("http:", "https:")});
    QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":3}"));
    // Its next request comes on the same connection, its TLS session kept.
    kept.write("\n");
    QVERIFY(kept.waitForFinished(20000));
    const QJsonObject result = QJsonDocument::fromJson(said.mid(said.indexOf('\n') + 1)
                                                       + kept.readAllStandardOutput()).object();
    QVERIFY2(result.value("error").toString().isEmpty(), qPrintable(result.value("error").toString()));
    QVERIFY(result.value("first").toString().endsWith("{\"success\":true,\"value\":1}"));
    QVERIFY2(result.value("second").toString().endsWith("{\"success\":true,\"value\":2}"),
             qPrintable(result.value("second").toString()));
}

void tst_HttpConnectionHandler::silentFloodBesideTlsCalls()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    // The silent connections must outlive the wait for all of them on a loaded machine, so their
    // read time-out is long.
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"readTimeout", "120000"}},
                         {"--quiet"}));
    const QString base = server.url("").replace("http:", "https:");
    // The first call makes what every later one finds ready (a thread, the TLS library).
    QCOMPARE(TestServer::run("curl", {"-sS", "-k", "--max-time", "10", base + "/json?x=1"}).out,
             QByteArray("{\"success\":true,\"value\":1}"));
    const qint64 before = residentKiB(server.pid());
    const int descriptorsBefore = openDescriptors(server.pid());
    // Many connections that never send a byte, held open.
    const int silentCount = 1500;
    QProcess silent;
    silent.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "silent",
                                     QString::number(server.port()), "--count", QString::number(silentCount),
                                     "--seconds", "150"});
    QByteArray held;
    QTRY_VERIFY2_WITH_TIMEOUT((held += silent.readAllStandardOutput()).startsWith("READY"),
                              silent.readAllStandardError().constData(), 60000);
    QCOMPARE(held.trimmed(), "READY " + QByteArray::number(silentCount));
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(server.pid()) >= descriptorsBefore + silentCount, 90000);
    // Honest calls beside them are answered.
    for (int i = 2; i < 7; ++i) {
        const TestServer::Run curl =
            TestServer::run("curl", {"-sS", "-k", "--max-time", "10", base + QStringLiteral("/json?x=%1").arg(i)});
        QCOMPARE(curl.out, QByteArray("{\"success\":true,\"value\":") + QByteArray::number(i) + "}");
    }
    // A connection that has sent nothing costs a few hundred bytes, where a TLS socket takes
    // about 90 KB.
    const qint64 grown = residentKiB(server.pid()) - before;
    QVERIFY2(grown < 40 * 1024, qPrintable(QStringLiteral("%1 KiB more with %2 silent").arg(grown).arg(silentCount)));
    // It holds no TLS socket: the call that asks holds one, and those of the calls before may
    // not all be gone yet.
    const TestServer::Run count = TestServer::run("curl", {"-sS", "-k", "--max-time", "10", base + "/tls-sockets"});
    QVERIFY2(count.out.toInt() >= 1 && count.out.toInt() <= 10, count.out.constData());
    silent.kill();
    silent.waitForFinished(5000);
}

void tst_HttpConnectionHandler::tlsStreamBehindWaitingHead_data()
{
    QTest::addColumn<QString>("maxThreads");
    QTest::newRow("one thread") << "1";
    QTest::newRow("two threads") << "2";
}

void tst_HttpConnectionHandler::tlsStreamBehindWaitingHead()
{
    QFETCH(QString, maxThreads);
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", maxThreads}},
                         {"--newcomer-wait", "30000"}));
    const QString base = server.url("").replace("http:", "https:");
    QCOMPARE(TestServer::run("curl", {"-sS", "-k", "--max-time", "10", base + "/json?x=1"}).out,
             QByteArray("{\"success\":true,\"value\":1}"));
    // Every thread serves a long call, which keeps it.
    std::vector<std::unique_ptr<QProcess>> sleepers;
    for (int i = 0; i < maxThreads.toInt(); ++i) {
        sleepers.emplace_back(new QProcess);
        sleepers.back()->start("curl", {"-sS", "-k", "--max-time", "60", base + "/sleep?ms=12000"});
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.output().count("request GET /sleep") == maxThreads.toInt(), 10000);
    const qint64 before = residentKiB(server.pid());
    // Clients whose whole request waits for a thread, and who send line ends behind it as fast
    // as they are taken.
    std::vector<std::unique_ptr<QProcess>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.emplace_back(new QProcess);
        streams.back()->start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"),
                                                  "tlsstream", QString::number(server.port()), "--seconds", "2",
                                                  "--stall", "30"});
        QVERIFY(streams.back()->waitForStarted());
        streams.back()->write("GET /json?x=2 HTTP/1.1\r\nHost: t\r\n\r\n");
        streams.back()->closeWriteChannel();
    }
    QByteArray said[4];
    for (int i = 0; i < 4; ++i)
        QTRY_VERIFY_WITH_TIMEOUT((said[i] += streams[i]->readAllStandardOutput()).startsWith("STREAMED"), 20000);
    // What a waiting connection holds is bounded: the rest waits in the system, and TCP slows
    // the client down.
    const qint64 grown = residentKiB(server.pid()) - before;
    QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB more; sent: %2 %3 %4 %5")
                                                .arg(grown)
                                                .arg(QString(said[0].trimmed()), QString(said[1].trimmed()),
                                                     QString(said[2].trimmed()), QString(said[3].trimmed()))));
    for (auto &stream : streams)
        stream->kill();
    for (auto &sleeper : sleepers) {
        QVERIFY(sleeper->waitForFinished(30000));
        QCOMPARE(sleeper->readAllStandardOutput(), QByteArray("slept"));
    }
    for (auto &stream : streams)
        stream->waitForFinished(5000);
}

void tst_HttpConnectionHandler::tlsCallsBesideFailedHandshakes()
{
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}}, {"--quiet"}));
    // Loops of connections whose handshakes fail (plain bytes, a ClientHello whose client
    // leaves) end one after the other, while new ones are accepted, under the numbers of those
    // just closed; honest calls beside them, each on a new connection, all get their replies.
    const QJsonObject flood = server.rawClient(
        {"tlsflood", "--clients", "4", "--flood", "2", "--seconds", "5", "--timeout", "10"}, {}, 60000);
    QVERIFY2(flood.value("honest").toInt() > 0 && flood.value("flood").toInt() > 0,
             QJsonDocument(flood).toJson().constData());
    QVERIFY2(flood.value("answered").toInt() == flood.value("honest").toInt(),
             QJsonDocument(flood).toJson().constData());
}

void tst_HttpConnectionHandler::tlsRequestThenClientCloses_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("close_notify and FIN") << "close_notify";
    QTest::newRow("FIN alone") << "fin";
}

void tst_HttpConnectionHandler::tlsRequestThenClientCloses()
{
    QFETCH(QString, then);
    TestServer server;
    QVERIFY(server.makeCertificate());
    QVERIFY(server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"maxThreads", "1"}}));
    const QString base = server.url("").replace("http:", "https:");
    // The one thread serves a long call, so the request below waits for it, whole, while its
    // client's close is there to be read.
    QProcess sleeper;
    sleeper.start("curl", {"-sS", "-k", "--max-time", "20", base + "/sleep?ms=1500"});
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("request GET /sleep"), 10000);
    const QJsonObject reply =
        server.rawClient({"tlsclose", "--then", then, "--timeout", "10"}, "GET /json?x=5 HTTP/1.1\r\nHost: t\r\n\r\n");
    QVERIFY2(reply.value("reply").toString().endsWith("{\"success\":true,\"value\":5}"),
             QJsonDocument(reply).toJson().constData());
    QVERIFY(sleeper.waitForFinished(20000));
}

void tst_HttpConnectionHandler::unparsableCertificateLogged()
{
    TestServer server;
    QFile garbage(server.dir() + "/cert.pem");
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a certificate\n");
    garbage.close();
    QFile key(server.dir() + "/key.pem");
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    key.close();
    // Never plain text instead of TLS: the port stays closed, and the server says why.
    QVERIFY(!server.start({{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}}));
    const QByteArray log = server.output();
    QVERIFY2(log.contains("HttpConnectionHandlerPool: sslCertFile " + QFileInfo(garbage).absoluteFilePath().toUtf8()
                          + " holds no valid certificate"),
             log.constData());
    QVERIFY(log.contains("holds no valid RSA private key"));
    QVERIFY2(log.contains("HttpListener: Cannot listen on port 0: sslCertFile " + QFileInfo(garbage).absoluteFilePath().toUtf8()
                          + " holds no valid certificate"),
             log.constData());
    QVERIFY(!log.contains("READY"));
}

void tst_HttpConnectionHandler::chromiumLoadsPageWithAssets()
{
    TestServer server;
    server.writeFile("index.html",
                     "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"style.css\">"
                     "<script src=\"app.js\"></script></head><body><p id=\"p\">page</p>"
                     "<img id=\"logo\" src=\"logo.png\" onload=\"document.body.setAttribute('data-img', "
                     "this.naturalWidth)\"></body></html>");
    server.writeFile("style.css", "p { color: rgb(1, 2, 3); }\n");
    server.writeFile("app.js", "window.addEventListener('DOMContentLoaded', function () {"
                               " document.body.setAttribute('data-color',"
                               " getComputedStyle(document.getElementById('p')).color); });\n");
    // A 1x1 PNG.
    server.writeFile("logo.png", QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
                                                        "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
    QVERIFY(server.start());
    QTemporaryDir profile;
    const TestServer::Run chromium = TestServer::run(
        "/usr/bin/chromium",
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000", "--dump-dom", server.url("/index.html")},
        {}, 90000);
    QVERIFY2(chromium.out.contains("data-color=\"rgb(1, 2, 3)\""), chromium.out.constData());
    QVERIFY(chromium.out.contains("data-img=\"1\""));
    for (const char *asset : {"/index.html", "/style.css", "/app.js", "/logo.png"})
        QTRY_VERIFY2(server.output().contains(QByteArray("TestServer: request GET ") + asset), asset);
}

void tst_HttpConnectionHandler::wrkRunWithoutErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("connections");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<int>("maxThreads");
    QTest::newRow("keep-alive, a file") << "/a.txt" << 8 << QStringList() << 20;
    QTest::newRow("keep-alive, the JSON call") << "/json?x=1" << 8 << QStringList() << 20;
    // Each request on a new connection from one address: the connections come faster than
    // their threads read their heads, while the shipped 100 threads are never all busy.
    QTest::newRow("a connection for each request, 60 at a time")
        << "/json?x=1" << 60 << QStringList{"-H", "Connection: close"} << 100;
}

void tst_HttpConnectionHandler::wrkRunWithoutErrors()
{
    QFETCH(QString, path);
    QFETCH(int, connections);
    QFETCH(QStringList, headers);
    QFETCH(int, maxThreads);
    TestServer server;
    server.writeFile("a.txt", QByteArray(1024, 'k'));
    QVERIFY(server.start({{"maxThreads", QString::number(maxThreads)}}, {"--quiet"}));
    const TestServer::Run wrk = TestServer::run(
        "wrk", QStringList{"-t2", QStringLiteral("-c%1").arg(connections), "-d2s"} << headers << server.url(path), {},
        30000);
    QCOMPARE(wrk.exitCode, 0);
    QVERIFY2(!wrk.out.contains("Non-2xx"), wrk.out.constData());
    // A reply after which the server closes says so, so wrk opens a new connection instead of
    // sending into one that is closing: no read errors either.
    const QRegularExpressionMatch errors =
        QRegularExpression("Socket errors: connect (\\d+), read (\\d+), write (\\d+), "
                           "timeout (\\d+)")
            .match(QString::fromUtf8(wrk.out));
    QVERIFY2(!errors.hasMatch() || (errors.captured(1) == "0" && errors.captured(3) == "0" &&
                                    errors.captured(4) == "0" && errors.captured(2) == "0"),
             wrk.out.constData());
    QVERIFY2(QRegularExpression("(\\d+) requests in").match(QString::fromUtf8(wrk.out)).captured(1).toInt() > 0,
             wrk.out.constData());
}

void tst_HttpConnectionHandler::halfSentHeadClosedCleanly()
{
    TestServer server;
    QVERIFY(server.start({{"readTimeout", "1000"}}));
    // A head that never ends: closed at the read time-out, without a reply. What it sent has
    // been read, so the close is an orderly end of the stream, not a reset.
    const QJsonObject result = server.rawClient({"exchange", "--timeout", "8"}, "GET /json HTTP/1.1\r\nHost: t\r\nX-Par");
    QCOMPARE(result.value("reply").toString(), QString());
    QVERIFY(result.value("eof").toBool());
    QVERIFY(!result.value("reset").toBool());
    QVERIFY(!result.value("timeout").toBool());
}

void tst_HttpConnectionHandler::multipartHeadRefusedOnItsHead()
{
    TestServer server;
    QVERIFY(server.start({{"maxMultiPartSize", "100"}}));
    // A multipart head longer than the multipart limit, though short of maxRequestSize: the
    // parser refuses it as soon as it is whole, so nobody waits for its body.
    const QByteArray head = "POST /upload HTTP/1.1\r\nHost: t\r\nX-Pad: " + QByteArray(200, 'p')
                            + "\r\nContent-Type: multipart/form-data; boundary=b0und\r\nContent-Length: 50\r\n\r\n";
    const QJsonObject result = server.rawClient({"exchange", "--timeout", "5"}, head);
    QCOMPARE(result.value("reply").toString().toLatin1(), g_entityTooLarge);
}

void tst_HttpConnectionHandler::uploadLimitFromConfig_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<bool>("logged");
    QTest::newRow("beyond 32 bits") << "4000000000" << false;
    QTest::newRow("not a number") << "lots" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("negative") << "-5" << true;
}

void tst_HttpConnectionHandler::uploadLimitFromConfig()
{
    QFETCH(QString, limit);
    QFETCH(bool, logged);
    TestServer server;
    QVERIFY(server.start({{"maxMultiPartSize", limit}}));
    const QByteArray content = patterned(70000);
    // A limit that is no positive number is logged and the default (1000000) used.
    const TestServer::Run curl = server.upload(content);
    QCOMPARE(curl.exitCode, 0);
    QVERIFY2(curl.out.startsWith("HTTP/1.1 200 OK\r\n"), curl.out.left(200).constData());
    QVERIFY(curl.out.mid(curl.out.indexOf("\r\n\r\n") + 4) == content);
    const QByteArray warning = "HttpServerSettings: maxMultiPartSize is not a positive number (\"" + limit.toLatin1()
                               + "\"), 1000000 used";
    QCOMPARE(server.output().contains(warning), logged);
}

QTEST_GUILESS_MAIN(tst_HttpConnectionHandler)
#include "tst_HttpConnectionHandler.moc"
