/*
 * Checks HttpResponse by driving it over a real loopback TCP pair and comparing the exact bytes
 * that reach the client. Each data-driven test stores a Steps callable of setStatus, setHeader,
 * setCookie and write calls. The test runs it on a response bound to the server side, finishes the
 * reply the way the connection side would, then compares what was received. Some tests first parse
 * a request through requestOf and call adaptTo, so the HTTP version, method and Connection header
 * shape the reply. RecordingSocket keeps every block handed to the socket, so tests can also check
 * which bytes were sent together.
 */
#include "HttpRequest.h"
#include "HttpRequestHandler.h"
#include "HttpResponse.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>

namespace {

using Steps = std::function<void(HttpResponse &)>;

// Remembers every block handed to the socket, to see which pieces go out together.
class RecordingSocket : public QTcpSocket
{
public:
    // One entry per writeData call, in call order, so a test can see how the response grouped its
    // bytes.
    QList<QByteArray> writes;

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        // A copy is kept and the data is still passed to the base class, so the client receives
        // exactly what is recorded.
        writes << QByteArray(data, int(size));
        return QTcpSocket::writeData(data, size);
    }
};

class RecordingServer : public QTcpServer
{
public:
    // Null until incomingConnection runs; the server is set as its parent and owns it.
    RecordingSocket *accepted = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Creating the socket here, instead of letting QTcpServer make a plain QTcpSocket, is what
        // lets its writes be recorded.
        accepted = new RecordingSocket;
        accepted->setParent(this);
        accepted->setSocketDescriptor(descriptor);
    }
};

// A connected pair on loopback: the response writes on the server side, the test reads the
// client side.
struct SocketPair
{
    RecordingServer server;
    QTcpSocket client;
    RecordingSocket *serverSide = nullptr;
    // Bytes read so far on the client side, kept across calls because readAll is polled
    // repeatedly.
    QByteArray received;

    // Returns false if listening, accepting or connecting fails within 5000 ms. Port 0 lets the
    // system choose a free port.
    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Both checks are needed: the wait may succeed before accepted has been set, and open must
        // not hand back a null serverSide.
        if (!server.waitForNewConnection(5000) || !server.accepted)
            return false;
        serverSide = server.accepted;
        return client.waitForConnected(5000);
    }
    QByteArray readAll()
    {
        // QTRY_COMPARE calls this again and again while processing events, so each call adds newly
        // arrived bytes and returns the whole stream so far.
        received.append(client.readAll());
        return received;
    }
};

// A body of some megabytes whose bytes show any slice lost, doubled or out of order.
QByteArray largeBody()
{
    // 3 * 1048576 + 5 = 3145733 bytes, which is not a multiple of 1024. Each byte is 'a' + (i / 7
    // + i) % 26. For example, i = 6 gives 'g' and i = 7 gives 'i'. The letter jumps by two every
    // seventh byte, so the pattern repeats only every 91 bytes.
    QByteArray body(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i / 7 + i) % 26);
    return body;
}

// The bytes are wrapped in a read-only QBuffer so readFromSocket parses them as if they came from
// a connection. The parsed state stays in request, and callers check getStatus.
QByteArray requestOf(const QByteArray &bytes, HttpRequest &request)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    request.readFromSocket(&buffer);
    return request.getMethod();
}

} // namespace

// Lets QTest::addColumn and QFETCH store the std::function in test data rows.
Q_DECLARE_METATYPE(Steps)

class tst_HttpResponse : public QObject
{
    Q_OBJECT
private slots:
    void wireBytes_data();
    void wireBytes();
    void headerTravelsWithFirstPiece_data();
    void headerTravelsWithFirstPiece();
    void adaptedToRequest_data();
    void adaptedToRequest();
    void pieceAndEndInOneWrite_data();
    void pieceAndEndInOneWrite();
    void defaultHandlerAnswers501();
    void stalledReaderAbortsTheConnection_data();
    void stalledReaderAbortsTheConnection();
};

// Each row gives the calls to make, the complete expected byte stream, and whether the server must
// close the connection after the reply.
void tst_HttpResponse::wireBytes_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("closes");

    // Only the finishing empty last part is written, so the whole body is known to be empty and
    // gets Content-Length: 0.
    QTest::newRow("nothing written")
        << Steps([](HttpResponse &) {}) << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        << false;
    QTest::newRow("one last part")
        << Steps([](HttpResponse &r) { r.write("hello", true); })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false;
    // The first write is not the last, so the total length is unknown and the reply is chunked.
    // The chunk sizes are hex: 26 bytes gives "1a".
    QTest::newRow("two parts chunked")
        << Steps([](HttpResponse &r) {
               r.write("abc");
               r.write(QByteArray(26, 'z'), true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1a\r\n"
                      + QByteArray(26, 'z') + "\r\n0\r\n\r\n")
        << false;
    // The terminating "0\r\n\r\n" comes from the empty last part written by wireBytes.
    QTest::newRow("chunked ended by the connection side")
        << Steps([](HttpResponse &r) { r.write("abc"); })
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
        << false;
    // A zero-length part would otherwise look like the terminating chunk, so no chunk is emitted
    // for it.
    QTest::newRow("empty part writes no chunk")
        << Steps([](HttpResponse &r) {
               r.write("a");
               r.write("");
               r.write("b");
           })
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n")
        << false;
    // Header names are matched exactly, so the generated Content-Length sits beside the lowercase
    // one the handler set.
    QTest::newRow("length header in other letter case is another header")
        << Steps([](HttpResponse &r) {
               r.setHeader("content-length", "3");
               r.write("abc", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc") << false;
    // Headers come out sorted by byte value of name, and Set-Cookie lines follow, sorted by cookie
    // name. The handler's Transfer-Encoding: chunked makes even a single last part chunked.
    QTest::newRow("headers in byte order, cookies last")
        << Steps([](HttpResponse &r) {
               r.setCookie(HttpCookie("b", "2", 0));
               r.setHeader("Transfer-Encoding", "chunked");
               r.setHeader("Location", "/x");
               r.setCookie(HttpCookie("a", "1", 0, "/"));
               r.setHeader("Content-Type", "text/css");
               r.setHeader("Cache-Control", "max-age=60");
               r.write("x", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Type: text/css\r\n"
                      "Location: /x\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1; Path=/; Version=1\r\n"
                      "Set-Cookie: b=2; Version=1\r\n\r\n1\r\nx\r\n0\r\n\r\n")
        << false;
    // Status and headers are fixed by the first write; the later setStatus and setHeader calls
    // leave no trace.
    QTest::newRow("status after the first write")
        << Steps([](HttpResponse &r) {
               r.setStatus(404, "not found");
               r.write("a");
               r.setStatus(500, "late");
               r.setHeader("X-Late", "1");
               r.write("b", true);
           })
        << QByteArray("HTTP/1.1 404 not found\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n")
        << false;
    // An empty-named cookie is dropped, and a second cookie with the same name replaces the first.
    QTest::newRow("cookie without name ignored, same name replaced")
        << Steps([](HttpResponse &r) {
               r.setCookie(HttpCookie("", "x", 0));
               r.setCookie(HttpCookie("s", "old", 0));
               r.setCookie(HttpCookie("s", "new", 0));
           })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: s=new; Version=1\r\n\r\n")
        << false;
    // With Connection: close the body is sent raw and the reply ends by closing, so no length is
    // needed.
    QTest::newRow("connection close gives a raw body and a close")
        << Steps([](HttpResponse &r) {
               r.setHeader("Connection", "close");
               r.write("ab");
               r.write("cd", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd") << true;
    // A length given by the handler lets multi-part output go out raw rather than chunked, and the
    // connection stays open.
    QTest::newRow("length set by the handler")
        << Steps([](HttpResponse &r) {
               r.setHeader("Content-Length", "4");
               r.write("ab");
               r.write("cd", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd") << false;
    // A transfer coding other than chunked gives no way to mark the end, so Connection: close is
    // added and the connection closes.
    QTest::newRow("other transfer coding ends by close")
        << Steps([](HttpResponse &r) {
               r.setHeader("Transfer-Encoding", "identity");
               r.write("ab", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: identity\r\n\r\nab") << true;
    // redirect gives 303 with the 8-byte body "Redirect".
    QTest::newRow("redirect")
        << Steps([](HttpResponse &r) { r.redirect("/login.html"); })
        << QByteArray("HTTP/1.1 303 See Other\r\nContent-Length: 8\r\nLocation: /login.html\r\n\r\nRedirect")
        << false;
    // A setHeader call whose value contains CR or LF is dropped entirely, while later valid calls
    // still apply.
    QTest::newRow("line break in a header value refused")
        << Steps([](HttpResponse &r) {
               r.setHeader("X-Name", "a\r\nSet-Cookie: evil=1");
               r.setHeader("X-Ok", "fine");
           })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Ok: fine\r\n\r\n") << false;
    // Names containing a line break or a NUL byte are refused. The explicit size 3 keeps the NUL
    // inside the QByteArray.
    QTest::newRow("line break or zero in a header name refused")
        << Steps([](HttpResponse &r) {
               r.setHeader("X\nA", "1");
               r.setHeader(QByteArray("X\0B", 3), "1");
           })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
    // The redirect still happens, only the Location header is left out.
    QTest::newRow("redirect to a url with a line break has no Location")
        << Steps([](HttpResponse &r) { r.redirect("/x\r\nSet-Cookie: a=1"); })
        << QByteArray("HTTP/1.1 303 See Other\r\nContent-Length: 8\r\n\r\nRedirect") << false;
    QTest::newRow("cookie with a line break refused")
        << Steps([](HttpResponse &r) { r.setCookie(HttpCookie("user", "bob\r\nX: 1", 0, "/")); })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
    // The refused setStatus leaves the default 200 OK.
    QTest::newRow("status text with a line break refused")
        << Steps([](HttpResponse &r) { r.setStatus(400, "bad\r\nX: 1"); })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
    // Shared by the three large rows; each lambda captures its own copy.
    const QByteArray large = largeBody();
    QTest::newRow("large last part")
        << Steps([large](HttpResponse &r) { r.write(large, true); })
        << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(large.size()) + "\r\n\r\n" + large << false;
    QTest::newRow("large part after the header block, length set by the handler")
        << Steps([large](HttpResponse &r) {
               r.setHeader("Content-Length", QByteArray::number(large.size() + 2));
               r.write("ab");
               r.write(large, true);
           })
        << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(large.size() + 2) + "\r\n\r\nab" + large
        << false;
    // The chunk size is hex: 3145733 is "300005".
    QTest::newRow("large chunk")
        << Steps([large](HttpResponse &r) {
               r.write("a");
               r.write(large, true);
           })
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n" + QByteArray::number(large.size(), 16) +
               "\r\n" + large + "\r\n0\r\n\r\n"
        << false;
}

void tst_HttpResponse::wireBytes()
{
    QFETCH(Steps, steps);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closes);
    SocketPair pair;
    QVERIFY(pair.open());
    {
        // The response lives in an inner block, so it is gone before the client's bytes are
        // compared.
        HttpResponse response(pair.serverSide);
        steps(response);
        // What the connection side does after service().
        if (!response.hasSentLastPart())
            response.write(QByteArray(), true);
        // After the finishing write the reply must count as complete, whatever the steps did.
        QVERIFY(response.hasSentLastPart());
    }
    // Retries while processing events until the bytes match or the retry timeout passes.
    QTRY_COMPARE(pair.readAll(), wire);
    // A closing reply must be seen as a disconnect by the client; any other reply must leave the
    // server side connected.
    if (closes)
        QTRY_COMPARE(pair.client.state(), QAbstractSocket::UnconnectedState);
    else
        QCOMPARE(pair.serverSide->state(), QAbstractSocket::ConnectedState);
}

// Each row gives the exact first block the socket receives, so the header block is never sent on
// its own.
void tst_HttpResponse::headerTravelsWithFirstPiece_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QByteArray>("firstWrite");
    QTest::newRow("single part")
        << Steps([](HttpResponse &r) { r.write("hello", true); })
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    QTest::newRow("first chunk")
        << Steps([](HttpResponse &r) {
               r.write("hello");
               r.write("world", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    const QByteArray large = largeBody();
    // The header here is 44 bytes, so the first block holds 1048576 - 44 = 1048532 body bytes and
    // totals exactly one megabyte.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(large.size()) + "\r\n\r\n";
    QTest::newRow("large single part, the header block and the body's start in one megabyte")
        << Steps([large](HttpResponse &r) { r.write(large, true); }) << head + large.left(1024 * 1024 - head.size());
}

void tst_HttpResponse::headerTravelsWithFirstPiece()
{
    QFETCH(Steps, steps);
    SocketPair pair;
    QVERIFY(pair.open());
    HttpResponse response(pair.serverSide);
    steps(response);
    // Without a write the first() below would be invalid, so emptiness fails the test first.
    QVERIFY(!pair.serverSide->writes.isEmpty());
    QTEST(pair.serverSide->writes.first(), "firstWrite");
}

// Same shape as wireBytes_data, plus the raw request the response is adapted to.
void tst_HttpResponse::adaptedToRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("closes");

    const Steps twoParts([](HttpResponse &r) {
        r.write("ab");
        r.write("cd", true);
    });
    const Steps onePart([](HttpResponse &r) { r.write("abcd", true); });
    // HEAD keeps the Content-Length the body would have had but sends no body bytes.
    QTest::newRow("HEAD single part keeps its length, no body")
        << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << onePart
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n") << false;
    QTest::newRow("HEAD chunked reply sends the headers only")
        << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << twoParts
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << false;
    // HTTP/1.0 clients cannot take chunked, so a multi-part body goes raw and the connection
    // closes.
    QTest::newRow("HTTP/1.0 never chunked")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << twoParts
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd") << true;
    QTest::newRow("HTTP/1.0 keep-alive still not chunked")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << twoParts
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd") << true;
    // The handler's chunked header is removed and the single part gets its length. closes is
    // false, so the connection state is not checked here.
    QTest::newRow("HTTP/1.0 chunked set by the handler is dropped")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << Steps([](HttpResponse &r) {
               r.setHeader("Transfer-Encoding", "chunked");
               r.write("ab", true);
           })
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab") << false;
    QTest::newRow("HTTP/1.0 single part has its length")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << onePart
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd") << false;
    // The request's "Keep-Alive" is matched regardless of letter case, and the reply states
    // keep-alive.
    QTest::newRow("HTTP/1.0 keep-alive single part is told it stays open")
        << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << onePart
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nabcd") << false;
    QTest::newRow("HTTP/1.1 close keeps its length and says close")
        << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << onePart
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd") << false;
    QTest::newRow("HTTP/1.1 close, chunked")
        << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << twoParts
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n")
        << false;
    QTest::newRow("HTTP/1.1 GET chunked as before")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") << twoParts
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n")
        << false;
}

void tst_HttpResponse::adaptedToRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(Steps, steps);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closes);
    HttpRequest parsed(16000, 1000000);
    requestOf(request, parsed);
    // adaptTo relies on a fully parsed request, so the parse must have completed.
    QCOMPARE(parsed.getStatus(), HttpRequest::complete);
    SocketPair pair;
    QVERIFY(pair.open());
    {
        HttpResponse response(pair.serverSide);
        // Must come before steps, because the first write fixes the header block.
        response.adaptTo(parsed);
        steps(response);
        if (!response.hasSentLastPart())
            response.write(QByteArray(), true);
    }
    QTRY_COMPARE(pair.readAll(), wire);
    if (closes)
        QTRY_COMPARE(pair.client.state(), QAbstractSocket::UnconnectedState);
}

// Each row is run twice: as a piece then an empty end, and through writePieceAndEnd. Both must
// give the same wire bytes.
void tst_HttpResponse::pieceAndEndInOneWrite_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("closes");
    QTest::newRow("HTTP/1.1 chunk and terminator")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("hello")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") << false;
    QTest::newRow("HTTP/1.1 empty body")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << false;
    // HTTP/1.0 without a length ends the body by closing.
    QTest::newRow("HTTP/1.0 ends with the connection")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("hello")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello") << true;
    QTest::newRow("HEAD headers only")
        << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << QByteArray("hello")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << false;
}

void tst_HttpResponse::pieceAndEndInOneWrite()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closes);
    HttpRequest parsed(16000, 1000000);
    requestOf(request, parsed);
    QCOMPARE(parsed.getStatus(), HttpRequest::complete);

    // The bytes of a piece followed by the end, written apart...
    SocketPair apart;
    QVERIFY(apart.open());
    {
        HttpResponse response(apart.serverSide);
        response.adaptTo(parsed);
        response.write(body);
        response.write(QByteArray(), true);
    }
    QTRY_COMPARE(apart.readAll(), wire);

    // ...are the bytes written at once, in a single block handed to the socket.
    SocketPair together;
    QVERIFY(together.open());
    {
        HttpResponse response(together.serverSide);
        response.adaptTo(parsed);
        response.writePieceAndEnd(body);
        QVERIFY(response.hasSentLastPart());
        // Nothing more follows once the reply has ended.
        response.write("late", true);
    }
    QTRY_COMPARE(together.readAll(), wire);
    // The whole reply, header block and terminator included, must reach writeData as a single
    // block.
    QCOMPARE(together.serverSide->writes, QList<QByteArray>{wire});
    if (closes)
        QTRY_COMPARE(together.client.state(), QAbstractSocket::UnconnectedState);
    else
        QCOMPARE(together.serverSide->state(), QAbstractSocket::ConnectedState);
}

// The base handler's service answers 501 with the 19-byte body "501 not implemented" and completes
// the reply itself.
void tst_HttpResponse::defaultHandlerAnswers501()
{
    HttpRequest request(16000, 1000000);
    requestOf("GET /x HTTP/1.1\r\n\r\n", request);
    SocketPair pair;
    QVERIFY(pair.open());
    HttpRequestHandler handler;
    HttpResponse response(pair.serverSide);
    handler.service(request, response);
    QVERIFY(response.hasSentLastPart());
    QTRY_COMPARE(pair.readAll(),
                 QByteArray("HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented"));
}

// Runs the stall check once through write and once through writeStream.
void tst_HttpResponse::stalledReaderAbortsTheConnection_data()
{
    QTest::addColumn<bool>("stream");
    QTest::newRow("write") << false;
    QTest::newRow("writeStream") << true;
}

void tst_HttpResponse::stalledReaderAbortsTheConnection()
{
    QFETCH(bool, stream);
    SocketPair pair;
    QVERIFY(pair.open());
    HttpResponse response(pair.serverSide);
    // Each wait for the socket to drain is limited to 300 ms.
    response.setWriteTimeout(300);
    // The client never reads; once the kernel buffers are full every further wait fails.
    const QByteArray part(1 << 20, 'x');
    QElapsedTimer timer;
    timer.start();
    int parts = 0;
    while (!response.hasWriteFailed() && parts < 512) {
        if (stream)
            response.writeStream(part);
        else
            response.write(part);
        ++parts;
    }
    QVERIFY(response.hasWriteFailed());
    // A failed write must abort the connection, not leave it open.
    QCOMPARE(pair.serverSide->state(), QAbstractSocket::UnconnectedState);
    // Later parts are not written into a dead connection, and the call returns.
    response.write(part, true);
    QVERIFY(response.hasSentLastPart());
    // Loose bound so the check only catches waits with no timeout at all.
    QVERIFY2(timer.elapsed() < 60000, "the writer waited without a bound");
}

// QTEST_MAIN provides main and runs every private slot. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(tst_HttpResponse)
#include "tst_HttpResponse.moc"
