#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpServerSettings.h"
#include "RequestGate.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// The gate of a listener on host (empty: every address) and port 8080.
RequestGate gateOn(const QString &listenerHost)
{
    HttpServerSettings listener;
    listener.host = listenerHost;
    listener.port = 8080;
    return RequestGate(listener);
}

RequestGate::Effect effectOf(bool shows) { return shows ? RequestGate::Effect::shows : RequestGate::Effect::acts; }

// A complete request with the given header lines; one without Host is an HTTP/1.0 request (an
// HTTP/1.1 request must name the host, and never reaches the gate without).
void parse(HttpRequest &request, const QByteArray &headers)
{
    QBuffer buffer;
    const QByteArray version = headers.toLower().contains("host:") ? "HTTP/1.1" : "HTTP/1.0";
    buffer.setData("GET /ajax.html?func=getAppState " + version + "\r\n" + headers + "\r\n");
    buffer.open(QIODevice::ReadOnly);
    while (buffer.bytesAvailable() > 0 && request.getStatus() != HttpRequest::complete
           && request.getStatus() != HttpRequest::aborted)
        request.readFromSocket(&buffer);
}

} // namespace

class tst_RequestGate : public QObject
{
    Q_OBJECT
private slots:
    void decision_data();
    void decision();
    void refererAsBrowsersSendIt_data();
    void refererAsBrowsersSendIt();
    void behindProxy_data();
    void behindProxy();
    void refusalReply();
    void refusalStatus_data();
    void refusalStatus();
};

void tst_RequestGate::decision_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("listenerHost");
    // The request only shows a page or a file (RequestGate::Effect::shows).
    QTest::addColumn<bool>("shows");
    QTest::addColumn<bool>("allowed");
    // The request came over TLS.
    QTest::addColumn<bool>("encrypted");

    const QString lo = QStringLiteral("127.0.0.1");
    const QString any;
    const QByteArray host = "Host: 127.0.0.1:8080\r\n";
    QTest::newRow("no headers at all (curl without Host)") << QByteArray() << lo << false << true << false;
    QTest::newRow("Host only") << host << lo << false << true << false;
    QTest::newRow("Sec-Fetch-Site same-origin") << host + "Sec-Fetch-Site: same-origin\r\n" << lo << false << true << false;
    QTest::newRow("Sec-Fetch-Site none (typed address)") << host + "Sec-Fetch-Site: none\r\n" << lo << false << true << false;
    QTest::newRow("Sec-Fetch-Site cross-site") << host + "Sec-Fetch-Site: cross-site\r\n" << lo << false << false << false;
    QTest::newRow("Sec-Fetch-Site same-site") << host + "Sec-Fetch-Site: same-site\r\n" << lo << false << false << false;
    QTest::newRow("Origin own") << host + "Origin: http://127.0.0.1:8080\r\n" << lo << false << true << false;
    QTest::newRow("Origin own, letters differ") << QByteArray("Host: LocalHost:8080\r\nOrigin: http://localhost:8080\r\n") << lo << false << true << false;
    QTest::newRow("Origin other port") << host + "Origin: http://127.0.0.1:8081\r\n" << lo << false << false << false;
    QTest::newRow("Origin other host") << host + "Origin: http://evil.example\r\n" << lo << false << false << false;
    QTest::newRow("Origin other scheme") << host + "Origin: https://127.0.0.1:8080\r\n" << lo << false << false << false;
    QTest::newRow("Origin null") << host + "Origin: null\r\n" << lo << false << false << false;
    QTest::newRow("Origin default port vs Host without port") << QByteArray("Host: localhost\r\nOrigin: http://localhost\r\n") << lo << false << true << false;
    QTest::newRow("Origin without Host: listener address") << QByteArray("Origin: http://127.0.0.1:8080\r\n") << lo << false << true << false;
    QTest::newRow("Origin without Host: other") << QByteArray("Origin: http://127.0.0.2:8080\r\n") << lo << false << false << false;
    QTest::newRow("Referer own") << host + "Referer: http://127.0.0.1:8080/views.html?x=1\r\n" << lo << false << true << false;
    QTest::newRow("Referer foreign") << host + "Referer: http://evil.example/page.html\r\n" << lo << false << false << false;
    QTest::newRow("Referer foreign behind own Origin")
        << host + "Origin: http://127.0.0.1:8080\r\nReferer: http://evil.example/\r\n" << lo << false << false << false;
    QTest::newRow("header names in lower case") << host + "origin: http://evil.example\r\n" << lo << false << false << false;
    QTest::newRow("second Origin foreign")
        << host + "Origin: http://127.0.0.1:8080\r\nOrigin: http://evil.example\r\n" << lo << false << false << false;
    QTest::newRow("static file: cross-site allowed")
        << host + "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n" << lo << true << true << false;
    // DNS rebinding: a loopback listener answers only loopback names, files included.
    QTest::newRow("Host foreign name") << QByteArray("Host: evil.example:8080\r\n") << lo << false << false << false;
    QTest::newRow("Host foreign name, static file") << QByteArray("Host: evil.example:8080\r\n") << lo << true << false << false;
    QTest::newRow("Host localhost upper case") << QByteArray("Host: LOCALHOST\r\n") << lo << false << true << false;
    QTest::newRow("Host 127.5.6.7") << QByteArray("Host: 127.5.6.7:8080\r\n") << lo << false << true << false;
    QTest::newRow("Host [::1]") << QByteArray("Host: [::1]:8080\r\n") << lo << false << true << false;
    QTest::newRow("Host 127.0.0.1.evil.example") << QByteArray("Host: 127.0.0.1.evil.example\r\n") << lo << true << false << false;
    QTest::newRow("Host localhost.evil.example") << QByteArray("Host: localhost.evil.example\r\n") << lo << true << false << false;
    QTest::newRow("Host with bad port") << QByteArray("Host: localhost:80x\r\n") << lo << true << false << false;
    QTest::newRow("Host foreign, listener on every address") << QByteArray("Host: box.lan:8080\r\n") << any << false << true << false;
    QTest::newRow("Host foreign, listener on localhost") << QByteArray("Host: box.lan:8080\r\n") << QStringLiteral("localhost") << false << false << false;
    QTest::newRow("listener on every address: own Origin by Host")
        << QByteArray("Host: box.lan:8080\r\nOrigin: http://box.lan:8080\r\n") << any << false << true << false;

    // Over TLS the server's own origin is https, with 443 as the default port.
    const QByteArray tlsHost = "Host: 127.0.0.1:8443\r\n";
    const QByteArray chromium = "Sec-Fetch-Site: same-origin\r\nOrigin: https://127.0.0.1:8443\r\n"
                                "Referer: https://127.0.0.1:8443/views.html\r\n";
    QTest::newRow("TLS: a page's own call, as Chromium sends it") << tlsHost + chromium << lo << false << true << true;
    QTest::newRow("TLS: Origin letters differ") << tlsHost + "Origin: HTTPS://127.0.0.1:8443\r\n" << lo << false << true << true;
    QTest::newRow("TLS: http Origin of the same address")
        << tlsHost + "Origin: http://127.0.0.1:8443\r\n" << lo << false << false << true;
    QTest::newRow("TLS: http Referer of the same address")
        << tlsHost + "Referer: http://127.0.0.1:8443/views.html\r\n" << lo << false << false << true;
    QTest::newRow("TLS: Origin of another port") << tlsHost + "Origin: https://127.0.0.1:8444\r\n" << lo << false << false << true;
    QTest::newRow("TLS: default port 443") << QByteArray("Host: localhost\r\nOrigin: https://localhost\r\n") << lo << false << true << true;
    QTest::newRow("TLS: explicit 443 against the default")
        << QByteArray("Host: localhost\r\nOrigin: https://localhost:443\r\n") << lo << false << true << true;
    QTest::newRow("TLS: port 80 is not the default")
        << QByteArray("Host: localhost\r\nOrigin: https://localhost:80\r\n") << lo << false << false << true;
    QTest::newRow("TLS: Origin without Host: listener address")
        << QByteArray("Origin: https://127.0.0.1:8080\r\n") << lo << false << true << true;
    QTest::newRow("TLS: null Origin") << tlsHost + "Origin: null\r\n" << lo << false << false << true;
    QTest::newRow("other scheme") << host + "Origin: ftp://127.0.0.1:8080\r\n" << lo << false << false << false;
}

void tst_RequestGate::decision()
{
    QFETCH(QByteArray, headers);
    QFETCH(QString, listenerHost);
    QFETCH(bool, shows);
    QFETCH(bool, allowed);
    QFETCH(bool, encrypted);
    HttpRequest request(16000, 1000000);
    request.setEncrypted(encrypted);
    parse(request, headers);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(gateOn(listenerHost).allows(request, effectOf(shows)), allowed);
}

void tst_RequestGate::refererAsBrowsersSendIt_data()
{
    QTest::addColumn<QByteArray>("referer");
    QTest::addColumn<bool>("allowed");
    // Chromium leaves these characters of a page's query (and path) unencoded in the Referer;
    // the address as a whole is then no valid URL, but its origin is plain.
    for (const char *c : {"|", "^", "`", "{", "}"}) {
        const QByteArray mark(c);
        QTest::newRow(QByteArray("own page, query with " + mark).constData())
            << "http://127.0.0.1:8080/root/home.html?x=1" + mark + "2" << true;
        QTest::newRow(QByteArray("own page, path with " + mark).constData())
            << "http://127.0.0.1:8080/root/a" + mark + "b.html" << true;
        QTest::newRow(QByteArray("foreign page, query with " + mark).constData())
            << "http://evil.example:8080/p.html?x=1" + mark + "2" << false;
    }
    QTest::newRow("own page, several of them and a fragment")
        << QByteArray("http://127.0.0.1:8080/root/home.html?a={|}&b=^`#x{") << true;
    QTest::newRow("own page, nothing after the port") << QByteArray("http://127.0.0.1:8080") << true;
    QTest::newRow("own page, query right after the port") << QByteArray("http://127.0.0.1:8080?x=|") << true;
    QTest::newRow("scheme in capitals") << QByteArray("HTTP://127.0.0.1:8080/x?y=|") << true;
    // The prefix decides, and only a whole authority counts as one.
    QTest::newRow("own address as the start of a foreign name")
        << QByteArray("http://127.0.0.1:8080.evil.example/x?y=|") << false;
    QTest::newRow("own address as user information") << QByteArray("http://127.0.0.1:8080@evil.example/x?y=|") << false;
    QTest::newRow("character inside the authority") << QByteArray("http://127.0.0.1:80|80/x") << false;
    QTest::newRow("other port") << QByteArray("http://127.0.0.1:8081/x?y=|") << false;
    QTest::newRow("other scheme") << QByteArray("https://127.0.0.1:8080/x?y=|") << false;
    QTest::newRow("no scheme") << QByteArray("//127.0.0.1:8080/x?y=|") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// A page's call with the Referer that the browser sends, as the gate decides it.
void tst_RequestGate::refererAsBrowsersSendIt()
{
    QFETCH(QByteArray, referer);
    QFETCH(bool, allowed);
    HttpRequest request(16000, 1000000);
    parse(request, "Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\nReferer: " + referer + "\r\n");
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(gateOn(QStringLiteral("127.0.0.1")).allows(request, RequestGate::Effect::acts), allowed);
    // A page that is only shown may be reached from anywhere.
    QVERIFY(gateOn(QStringLiteral("127.0.0.1")).allows(request, RequestGate::Effect::shows));
}

void tst_RequestGate::behindProxy_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("allowed");
    // nginx on https://127.0.0.1:8443 passes the browser's Host and says the scheme; the
    // program behind it speaks plain http.
    const QByteArray proxied = "Host: 127.0.0.1:8443\r\nX-Forwarded-Proto: https\r\n";
    QTest::newRow("TLS ended by the proxy: the page's own call")
        << proxied + "Sec-Fetch-Site: same-origin\r\nOrigin: https://127.0.0.1:8443\r\n"
                     "Referer: https://127.0.0.1:8443/root/home.html?x=1|2\r\n"
        << false << true;
    QTest::newRow("TLS ended by the proxy: Referer only")
        << proxied + "Referer: https://127.0.0.1:8443/root/home.html\r\n" << false << true;
    QTest::newRow("TLS ended by the proxy: default port")
        << QByteArray("Host: localhost\r\nX-Forwarded-Proto: https\r\nOrigin: https://localhost\r\n") << false << true;
    QTest::newRow("TLS ended by the proxy: scheme in capitals")
        << QByteArray("Host: localhost\r\nX-Forwarded-Proto: HTTPS\r\nOrigin: https://localhost:443\r\n") << false << true;
    QTest::newRow("TLS ended by the proxy: foreign Origin")
        << proxied + "Origin: https://evil.example\r\n" << false << false;
    QTest::newRow("TLS ended by the proxy: foreign Referer")
        << proxied + "Referer: https://evil.example/p.html\r\n" << false << false;
    QTest::newRow("TLS ended by the proxy: cross-site fetch")
        << proxied + "Sec-Fetch-Site: cross-site\r\nOrigin: https://127.0.0.1:8443\r\n" << false << false;
    QTest::newRow("TLS ended by the proxy: http Origin of the same address")
        << proxied + "Origin: http://127.0.0.1:8443\r\n" << false << false;
    // Without the header the same request is an https page calling an http server.
    QTest::newRow("no X-Forwarded-Proto: https Origin refused")
        << QByteArray("Host: 127.0.0.1:8443\r\nOrigin: https://127.0.0.1:8443\r\n") << false << false;
    // A page of another site sending the header itself (which a browser does only after a
    // CORS preflight that the server never grants): its Origin still gives it away.
    QTest::newRow("header from a foreign page, http")
        << QByteArray("Host: 127.0.0.1:8080\r\nX-Forwarded-Proto: http\r\nOrigin: http://evil.example\r\n") << false
        << false;
    QTest::newRow("header from a foreign page, https")
        << QByteArray("Host: 127.0.0.1:8080\r\nX-Forwarded-Proto: https\r\nOrigin: https://evil.example\r\n"
                      "Referer: https://evil.example/p.html\r\n")
        << false << false;
    QTest::newRow("header from a foreign page, cross-site fetch")
        << QByteArray("Host: 127.0.0.1:8080\r\nX-Forwarded-Proto: http\r\nSec-Fetch-Site: cross-site\r\n") << false
        << false;
    // A plain proxy that passes Host: as if the browser came directly.
    QTest::newRow("plain proxy passing Host")
        << QByteArray("Host: 127.0.0.1:8081\r\nX-Forwarded-Proto: http\r\nOrigin: http://127.0.0.1:8081\r\n") << false
        << true;
    // TLS to the proxy and from the proxy to the program's own TLS.
    QTest::newRow("TLS on both sides") << proxied + "Origin: https://127.0.0.1:8443\r\n" << true << true;
    QTest::newRow("proxy says http over the program's TLS")
        << QByteArray("Host: 127.0.0.1:8081\r\nX-Forwarded-Proto: http\r\nOrigin: http://127.0.0.1:8081\r\n") << true
        << true;
    QTest::newRow("scheme not http or https")
        << QByteArray("Host: 127.0.0.1:8443\r\nX-Forwarded-Proto: ftp\r\nOrigin: ftp://127.0.0.1:8443\r\n") << false
        << false;
    QTest::newRow("a list that disagrees")
        << proxied.left(proxied.size() - 2) + ", http\r\nOrigin: https://127.0.0.1:8443\r\n" << false << false;
    QTest::newRow("two headers that disagree")
        << proxied + "X-Forwarded-Proto: http\r\nOrigin: https://127.0.0.1:8443\r\n" << false << false;
    QTest::newRow("a list that agrees")
        << QByteArray("Host: 127.0.0.1:8443\r\nX-Forwarded-Proto: https, https\r\nOrigin: https://127.0.0.1:8443\r\n")
        << false << true;
}

// The gate of a program on 127.0.0.1:8080 behind a reverse proxy, for a call.
void tst_RequestGate::behindProxy()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, encrypted);
    QFETCH(bool, allowed);
    HttpRequest request(16000, 1000000);
    request.setEncrypted(encrypted);
    parse(request, headers);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(gateOn(QStringLiteral("127.0.0.1")).allows(request, RequestGate::Effect::acts), allowed);
}

void tst_RequestGate::refusalReply()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *serverSide = server.nextPendingConnection();
    QVERIFY(client.waitForConnected(5000));

    HttpRequest own(16000, 1000000);
    parse(own, "Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n");
    HttpResponse untouched(serverSide);
    QVERIFY(gateOn(QStringLiteral("127.0.0.1")).admit(own, untouched, RequestGate::Effect::acts));
    QVERIFY(!untouched.hasSentLastPart());

    HttpRequest foreign(16000, 1000000);
    parse(foreign, "Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n");
    HttpResponse response(serverSide);
    QVERIFY(!gateOn(QStringLiteral("127.0.0.1")).admit(foreign, response, RequestGate::Effect::acts));
    QVERIFY(response.hasSentLastPart());
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).endsWith("\r\n\r\n403 forbidden"), 5000);
    QVERIFY2(received.startsWith("HTTP/1.1 403 forbidden\r\n"), received.constData());

    // An HTTP/1.1 request must name the host (RFC 9112), a file's as well; HTTP/1.0 need not.
    for (const RequestGate::Effect effect : {RequestGate::Effect::shows, RequestGate::Effect::acts}) {
        HttpRequest unnamed(16000, 1000000);
        QBuffer buffer;
        buffer.setData("GET /index.html HTTP/1.1\r\nOrigin: http://127.0.0.1:8080\r\n\r\n");
        buffer.open(QIODevice::ReadOnly);
        unnamed.readFromSocket(&buffer);
        QCOMPARE(unnamed.getStatus(), HttpRequest::complete);
        HttpResponse bad(serverSide);
        QVERIFY(!gateOn(QStringLiteral("127.0.0.1")).admit(unnamed, bad, effect));
        received.clear();
        QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).endsWith("\r\n\r\n400 bad request"), 5000);
        QVERIFY2(received.startsWith("HTTP/1.1 400 bad request\r\n"), received.constData());
    }
}

void tst_RequestGate::refusalStatus_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("listenerHost");
    QTest::addColumn<QByteArray>("statusLine");
    const QString lo = QStringLiteral("127.0.0.1");
    const QString any;
    const QByteArray badRequest = "HTTP/1.1 400 bad request\r\n";
    const QByteArray forbidden = "HTTP/1.1 403 forbidden\r\n";
    // A Host that names no server the gate can judge is no valid request (RFC 9112), whatever
    // the listener's address: the same answer as for HTTP/1.1 without Host.
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET /x HTTP/1.1\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host twice, the same") << QByteArray("GET /x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: 127.0.0.1:8080\r\n\r\n")
                                          << lo << badRequest;
    QTest::newRow("Host twice, letters differ")
        << QByteArray("GET /x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nhost: evil.example\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host twice, HTTP/1.0")
        << QByteArray("GET /x HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nHost: 127.0.0.1:8080\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host twice, listener on every address")
        << QByteArray("GET /x HTTP/1.1\r\nHost: box.lan:8080\r\nHost: box.lan:8080\r\n\r\n") << any << badRequest;
    QTest::newRow("Host with bad port") << QByteArray("GET /x HTTP/1.1\r\nHost: localhost:80x\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host with port above 65535") << QByteArray("GET /x HTTP/1.1\r\nHost: localhost:65536\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host [::1 unclosed") << QByteArray("GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host a:b:c") << QByteArray("GET /x HTTP/1.1\r\nHost: a:b:c\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host with bad port, listener on every address")
        << QByteArray("GET /x HTTP/1.1\r\nHost: box.lan:x\r\n\r\n") << any << badRequest;
    // A Host that the gate can read and refuses is a refusal.
    QTest::newRow("Host foreign name") << QByteArray("GET /x HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n") << lo << forbidden;
}

// The status of a refusal: 400 for a request whose Host cannot be judged, 403 for one judged
// and refused, a file's request (shows) and a call's (acts) alike.
void tst_RequestGate::refusalStatus()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, listenerHost);
    QFETCH(QByteArray, statusLine);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *serverSide = server.nextPendingConnection();
    QVERIFY(client.waitForConnected(5000));
    const QByteArray body = statusLine.mid(int(strlen("HTTP/1.1 "))).trimmed();
    for (const RequestGate::Effect effect : {RequestGate::Effect::shows, RequestGate::Effect::acts}) {
        HttpRequest parsed(16000, 1000000);
        QBuffer buffer;
        buffer.setData(request);
        buffer.open(QIODevice::ReadOnly);
        parsed.readFromSocket(&buffer);
        QCOMPARE(parsed.getStatus(), HttpRequest::complete);
        QVERIFY(!gateOn(listenerHost).allows(parsed, effect));
        HttpResponse response(serverSide);
        QVERIFY(!gateOn(listenerHost).admit(parsed, response, effect));
        QVERIFY(response.hasSentLastPart());
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).endsWith("\r\n\r\n" + body), 5000);
        QVERIFY2(received.startsWith(statusLine), received.constData());
    }
}

QTEST_GUILESS_MAIN(tst_RequestGate)
#include "tst_RequestGate.moc"
