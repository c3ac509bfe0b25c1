/*
 * Serves requests through StaticFileController from a temporary document root and checks the raw
 * HTTP replies it writes: status, header lines in order, body and framing. serve() parses each
 * request with HttpRequest from a QBuffer and runs the controller with an HttpResponse on a socket
 * accepted by a local Server. readReply then collects the bytes from the client end. initTestCase
 * lays out the files, links and locked file once, and controller() rewrites the INI config so each
 * test gets a fresh controller and cache. The cache tests serve a path, rewrite the file on disk
 * and serve it again, telling cached content from fresh content by the body.
 */
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "StaticFileController.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// One parsed reply. status comes from the status line, headers are keyed by name, body holds the
// content after unframing, and raw keeps every byte read, head included.
struct Reply
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    QByteArray raw;
};

// Reads one reply from the client side: length, chunked or close framing.
bool readReply(QTcpSocket &client, Reply &reply)
{
    // data collects everything read so far. more() waits up to 5 seconds for new bytes, and a
    // timeout makes readReply return false.
    QByteArray data;
    auto more = [&]() {
        if (!client.bytesAvailable() && !client.waitForReadyRead(5000))
            return false;
        data.append(client.readAll());
        return true;
    };
    // Keep reading until the blank line that ends the header block has arrived.
    while (!data.contains("\r\n\r\n")) {
        if (!more())
            return false;
    }
    const int headEnd = data.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    // The status is the second space-separated field of the status line: "HTTP/1.1 403 forbidden"
    // gives 403.
    reply.status = lines.first().split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        // Splitting on "\n" leaves a "\r" at the end of each line, and trimmed removes it.
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        reply.headers.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    // The body starts after the four bytes of "\r\n\r\n".
    QByteArray rest = data.mid(headEnd + 4);
    if (reply.headers.contains("Content-Length")) {
        const int length = reply.headers.value("Content-Length").toInt();
        while (rest.size() < length) {
            if (!more())
                return false;
            // more() appends to data, not to rest, so rest is cut again from data after each read.
            rest = data.mid(headEnd + 4);
        }
        reply.body = rest.left(length);
    } else if (reply.headers.value("Transfer-Encoding") == "chunked") {
        // Wait until the zero-size last chunk and the blank line after it have arrived.
        while (!rest.endsWith("0\r\n\r\n")) {
            if (!more())
                return false;
            rest = data.mid(headEnd + 4);
        }
        int at = 0;
        for (;;) {
            const int lineEnd = rest.indexOf("\r\n", at);
            // Each chunk size is hexadecimal: a size line of "1a" announces 26 bytes of data after
            // its CRLF.
            const int size = rest.mid(at, lineEnd - at).toInt(nullptr, 16);
            if (size == 0)
                break;
            reply.body.append(rest.mid(lineEnd + 2, size));
            // Step past the size line's CRLF, the chunk data and the CRLF that follows the data.
            at = lineEnd + 2 + size + 2;
        }
    } else {
        // A reply framed neither by length nor by chunks counts as unreadable.
        return false;
    }
    reply.raw = data;
    return true;
}

// The accepted socket is a child of the server, so it is deleted with the server when serve()
// returns.
class Server : public QTcpServer
{
public:
    QTcpSocket *accepted = nullptr;

protected:
    // The socket is wrapped here instead of being queued for nextPendingConnection, which is why
    // serve() reads it from accepted.
    void incomingConnection(qintptr descriptor) override
    {
        accepted = new QTcpSocket(this);
        accepted->setSocketDescriptor(descriptor);
    }
};

} // namespace

class tst_StaticFileController : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void service_data();
    void service();
    void cachedReplyMatchesTheFirst_data();
    void cachedReplyMatchesTheFirst();
    void cacheBySize_data();
    void cacheBySize();
    void cacheTime();
    void cacheTimeZeroServesUntilEvicted();
    void emptyFile();
    void cacheKeyIsThePathAsRequested();
    void docrootDefaultsToTheConfigDirectory();

private:
    std::unique_ptr<StaticFileController> controller(const QVariantMap &values,
                                                     const QString &config = "config.ini");
    Reply serve(StaticFileController &files, const QByteArray &target);
    void writeFile(const QString &relative, const QByteArray &content);

    // m_dir lives for the whole test case and holds the document root, the config files and the
    // targets outside the root.
    QTemporaryDir m_dir;
};

void tst_StaticFileController::writeFile(const QString &relative, const QByteArray &content)
{
    const QString path = m_dir.filePath(relative);
    // mkpath creates any missing parent folders, such as www/sub/x.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void tst_StaticFileController::initTestCase()
{
    QVERIFY(m_dir.isValid());
    writeFile("www/index.html", "<html>home</html>");
    writeFile("www/style.css", "body{}");
    for (const char *name : {"app.js", "img.png", "a.jpg", "a.gif", "a.pdf", "a.txt", "a.htm",
                             "UPPER.PNG", "plain"})
        writeFile(QString("www/") + name, name);
    // The name starts with two dots but is not a parent step. It lets a row check that such a
    // segment is refused as well.
    writeFile("www/sub/x/..hidden", "hidden");
    QDir().mkpath(m_dir.filePath("www/empty-dir"));
    // www-old sits beside www, so a target without its leading slash, "-old/...", joined directly
    // to "www" would name this file.
    writeFile("www-old/secret.txt", "secret next to the root");
    writeFile("secret.txt", "secret above the root");
    writeFile("outside/secret.txt", "secret in another folder");
    // link.txt and linkdir point out of the root, while alias.css is a relative link to a file
    // inside it.
    QVERIFY(QFile::link(m_dir.filePath("secret.txt"), m_dir.filePath("www/link.txt")));
    QVERIFY(QFile::link(m_dir.filePath("outside"), m_dir.filePath("www/linkdir")));
    QVERIFY(QFile::link("style.css", m_dir.filePath("www/alias.css")));
    writeFile("www/locked.txt", "locked");
    // Empty permissions leave locked.txt present but unopenable for a user other than root.
    QFile::setPermissions(m_dir.filePath("www/locked.txt"), QFileDevice::Permissions());
}

std::unique_ptr<StaticFileController> tst_StaticFileController::controller(const QVariantMap &values,
                                                                           const QString &config)
{
    QSettings settings(m_dir.filePath(config), QSettings::IniFormat);
    // clear drops the keys a previous test wrote to the same file before the docroot values are
    // set.
    settings.clear();
    settings.beginGroup("docroot");
    settings.setValue("path", "www");
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings.setValue(it.key(), it.value());
    // The settings object is passed while the "docroot" group is still open, so the keys written
    // above lie under it.
    return std::make_unique<StaticFileController>(&settings);
}

Reply tst_StaticFileController::serve(StaticFileController &files, const QByteArray &target)
{
    HttpRequest request(16000, 1000000);
    QBuffer buffer;
    // The request is a request line followed by an empty line, with no headers.
    buffer.setData("GET " + target + " HTTP/1.1\r\n\r\n");
    buffer.open(QIODevice::ReadOnly);
    request.readFromSocket(&buffer);
    Reply reply;
    // A target the parser does not complete leaves the returned Reply with status 0, which fails
    // every expected status.
    if (request.getStatus() != HttpRequest::complete)
        return reply;
    Server server;
    QTcpSocket client;
    // Port 0 lets the system choose a free port.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return reply;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!server.waitForNewConnection(5000) || !server.accepted)
        return reply;
    {
        // The inner scope ends the response before reading. If the controller did not send the
        // last part, an empty last part completes the frame so readReply can finish.
        HttpResponse response(server.accepted);
        files.service(request, response);
        if (!response.hasSentLastPart())
            response.write(QByteArray(), true);
    }
    readReply(client, reply);
    return reply;
}

void tst_StaticFileController::service_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("root serves index.html")
        << QByteArray("/") << 200 << QByteArray("text/html; charset=UTF-8") << QByteArray("<html>home</html>");
    QTest::newRow("css") << QByteArray("/style.css") << 200 << QByteArray("text/css") << QByteArray("body{}");
    QTest::newRow("js") << QByteArray("/app.js") << 200 << QByteArray("text/javascript") << QByteArray("app.js");
    QTest::newRow("png") << QByteArray("/img.png") << 200 << QByteArray("image/png") << QByteArray("img.png");
    QTest::newRow("jpg") << QByteArray("/a.jpg") << 200 << QByteArray("image/jpeg") << QByteArray("a.jpg");
    QTest::newRow("gif") << QByteArray("/a.gif") << 200 << QByteArray("image/gif") << QByteArray("a.gif");
    QTest::newRow("pdf") << QByteArray("/a.pdf") << 200 << QByteArray("application/pdf") << QByteArray("a.pdf");
    QTest::newRow("txt") << QByteArray("/a.txt") << 200 << QByteArray("text/plain; charset=UTF-8")
                         << QByteArray("a.txt");
    QTest::newRow("htm") << QByteArray("/a.htm") << 200 << QByteArray("text/html; charset=UTF-8")
                         << QByteArray("a.htm");
    // The suffix is matched by case, so "UPPER.PNG" is served without a Content-Type.
    QTest::newRow("upper-case suffix has no type")
        << QByteArray("/UPPER.PNG") << 200 << QByteArray() << QByteArray("UPPER.PNG");
    QTest::newRow("no suffix") << QByteArray("/plain") << 200 << QByteArray() << QByteArray("plain");
    QTest::newRow("query string ignored")
        << QByteArray("/a.txt?v=2") << 200 << QByteArray("text/plain; charset=UTF-8") << QByteArray("a.txt");
    // The absolute form of a target (RFC 9112) names the same file.
    QTest::newRow("absolute-form target")
        << QByteArray("http://127.0.0.1:8080/a.txt?v=2") << 200 << QByteArray("text/plain; charset=UTF-8") << QByteArray("a.txt");
    QTest::newRow("absolute-form target of the root")
        << QByteArray("http://127.0.0.1:8080") << 200 << QByteArray("text/html; charset=UTF-8") << QByteArray("<html>home</html>");
    // A parent step in an absolute-form target is refused just as it is in the plain form.
    QTest::newRow("absolute-form target with a parent step")
        << QByteArray("http://127.0.0.1:8080/../secret.txt") << 403 << QByteArray() << QByteArray("403 forbidden");
    QTest::newRow("link inside the root")
        << QByteArray("/alias.css") << 200 << QByteArray("text/css") << QByteArray("body{}");
    QTest::newRow("missing file") << QByteArray("/missing.html") << 404 << QByteArray()
                                  << QByteArray("404 not found");
    QTest::newRow("directory without index") << QByteArray("/empty-dir") << 404 << QByteArray()
                                             << QByteArray("404 not found");
    QTest::newRow("parent step") << QByteArray("/../secret.txt") << 403 << QByteArray()
                                 << QByteArray("403 forbidden");
    // %2e%2e decodes to "..", so it is refused like the plain parent step.
    QTest::newRow("encoded parent step") << QByteArray("/%2e%2e/secret.txt") << 403 << QByteArray()
                                         << QByteArray("403 forbidden");
    QTest::newRow("dots inside a longer segment")
        << QByteArray("/sub/x/..hidden") << 403 << QByteArray() << QByteArray("403 forbidden");
    QTest::newRow("target without leading slash reaches a sibling folder")
        << QByteArray("-old/secret.txt") << 403 << QByteArray() << QByteArray("403 forbidden");
    QTest::newRow("file link out of the root")
        << QByteArray("/link.txt") << 403 << QByteArray() << QByteArray("403 forbidden");
    QTest::newRow("folder link out of the root")
        << QByteArray("/linkdir/secret.txt") << 403 << QByteArray() << QByteArray("403 forbidden");
    // %00 decodes to a zero byte, and the target is refused rather than cut short to
    // "/index.html".
    QTest::newRow("zero byte") << QByteArray("/index.html%00.png") << 403 << QByteArray()
                               << QByteArray("403 forbidden");
    // An effective user id of 0 is root, which can open the file despite its empty permissions, so
    // this row is added only for other users.
    if (geteuid() != 0) {
        QTest::newRow("existing file that cannot be opened")
            << QByteArray("/locked.txt") << 403 << QByteArray() << QByteArray("403 forbidden");
    }
}

void tst_StaticFileController::service()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    auto files = controller({});
    const Reply reply = serve(*files, target);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.headers.value("Content-Type"), contentType);
    QTEST(reply.body, "body");
    if (status == 200)
        QCOMPARE(reply.headers.value("Cache-Control"), QByteArray("max-age=60"));
    // The header block by its bytes: the order of its lines is part of the reply.
    QByteArray head = status == 200 ? "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n" : QByteArray();
    // A 200 reply carries Cache-Control, then Content-Type only when a type is known, then chunked
    // framing. An error reply carries only a reason matching its body and a Content-Length.
    if (status == 200 && !contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    if (status == 200)
        head += "Transfer-Encoding: chunked\r\n\r\n";
    else
        head = "HTTP/1.1 " + QByteArray::number(status) + (status == 403 ? " forbidden" : " not found")
               + "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    // The comparison covers the head up to and including the blank line that ends it.
    QCOMPARE(reply.raw.left(reply.raw.indexOf("\r\n\r\n") + 4), head);
}

// The cache test reuses every row of service, links and refusals included.
void tst_StaticFileController::cachedReplyMatchesTheFirst_data() { service_data(); }

void tst_StaticFileController::cachedReplyMatchesTheFirst()
{
    // The second reply comes from the memory cache; it must carry what the first one did.
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    auto files = controller({});
    const Reply first = serve(*files, target);
    const Reply again = serve(*files, target);
    // The raw bytes must match in full, head and framing included, not just the parsed fields.
    QCOMPARE(again.raw, first.raw);
    QCOMPARE(again.status, status);
    QCOMPARE(again.headers.value("Content-Type"), contentType);
    QTEST(again.body, "body");
    if (status == 200)
        QCOMPARE(again.headers.value("Cache-Control"), QByteArray("max-age=60"));
}

void tst_StaticFileController::cacheBySize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("cached");
    // With maxCachedFileSize 100, a 100-byte file is cached and a 101-byte file is not.
    QTest::newRow("exactly the largest cached size") << 100 << true;
    QTest::newRow("one byte more") << 101 << false;
}

void tst_StaticFileController::cacheBySize()
{
    QFETCH(int, size);
    QFETCH(bool, cached);
    const QString name = QString("www/size%1.txt").arg(size);
    writeFile(name, QByteArray(size, 'a'));
    auto files = controller({{"maxCachedFileSize", 100}});
    // mid(4) drops "www/" from the name, so the target becomes, for example, "/size100.txt".
    QCOMPARE(serve(*files, "/" + name.mid(4).toUtf8()).body, QByteArray(size, 'a'));
    writeFile(name, QByteArray(size, 'b'));
    const Reply again = serve(*files, "/" + name.mid(4).toUtf8());
    // A cached file still shows the old 'a' bytes after being rewritten with 'b'; an uncached one
    // shows the new 'b' bytes.
    QCOMPARE(again.body, QByteArray(size, cached ? 'a' : 'b'));
    QCOMPARE(again.headers.value("Content-Type"), QByteArray("text/plain; charset=UTF-8"));
}

void tst_StaticFileController::cacheTime()
{
    writeFile("www/timed.txt", "old");
    auto files = controller({{"cacheTime", 300}});
    QCOMPARE(serve(*files, "/timed.txt").body, QByteArray("old"));
    writeFile("www/timed.txt", "new");
    // Right after the rewrite, the cached "old" is still served. QTRY_COMPARE then retries until
    // the entry expires and "new" appears.
    QCOMPARE(serve(*files, "/timed.txt").body, QByteArray("old"));
    QTRY_COMPARE(serve(*files, "/timed.txt").body, QByteArray("new"));
}

void tst_StaticFileController::cacheTimeZeroServesUntilEvicted()
{
    writeFile("www/first.txt", QByteArray(100, '1'));
    writeFile("www/second.txt", QByteArray(100, '2'));
    // A cacheSize of 150 holds one 100-byte file but not two.
    auto files = controller({{"cacheTime", 0}, {"cacheSize", 150}});
    QCOMPARE(serve(*files, "/first.txt").body, QByteArray(100, '1'));
    writeFile("www/first.txt", QByteArray(100, 'x'));
    // With cacheTime 0, the cached copy keeps being served after the rewrite; the entry does not
    // expire.
    QCOMPARE(serve(*files, "/first.txt").body, QByteArray(100, '1'));
    // The second file does not fit beside the first and pushes it out.
    QCOMPARE(serve(*files, "/second.txt").body, QByteArray(100, '2'));
    QCOMPARE(serve(*files, "/first.txt").body, QByteArray(100, 'x'));
}

void tst_StaticFileController::emptyFile()
{
    writeFile("www/empty.txt", QByteArray());
    auto files = controller({});
    const Reply fromDisk = serve(*files, "/empty.txt");
    QCOMPARE(fromDisk.status, 200);
    // The first reply, read from disk, is framed by Content-Length 0. The second, from the cache,
    // is chunked and holds only the zero-size last chunk.
    QCOMPARE(fromDisk.headers.value("Content-Length"), QByteArray("0"));
    const Reply fromCache = serve(*files, "/empty.txt");
    QCOMPARE(fromCache.headers.value("Transfer-Encoding"), QByteArray("chunked"));
    QVERIFY(fromCache.raw.endsWith("\r\n\r\n0\r\n\r\n"));
}

void tst_StaticFileController::cacheKeyIsThePathAsRequested()
{
    auto files = controller({});
    // This first request puts "/a.txt" into the cache.
    QCOMPARE(serve(*files, "/a.txt").body, QByteArray("a.txt"));
    // A path that holds a zero byte names no file, also once the part before it is cached.
    for (const QByteArray &target : {QByteArray("/a.txt%00.png"), QByteArray("/a.txt%00")}) {
        const Reply reply = serve(*files, target);
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray("403 forbidden"));
    }
    // The refused targets leave the cached "/a.txt" entry serving the same body.
    QCOMPARE(serve(*files, "/a.txt").body, QByteArray("a.txt"));
}

void tst_StaticFileController::docrootDefaultsToTheConfigDirectory()
{
    // The config file sits in www/conf and its "docroot" group has no path key.
    writeFile("www/conf/config.ini", QByteArray());
    writeFile("www/conf/here.txt", "beside the config");
    QSettings settings(m_dir.filePath("www/conf/config.ini"), QSettings::IniFormat);
    settings.beginGroup("docroot");
    StaticFileController files(&settings);
    // here.txt lies beside config.ini, so finding it shows the root is the config file's folder.
    QCOMPARE(serve(files, "/here.txt").body, QByteArray("beside the config"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_StaticFileController)
#include "tst_StaticFileController.moc"
