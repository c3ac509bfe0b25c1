#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpServerSettings.h"
#include "RequestGate.h"

#include <QBuffer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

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


// The gate's rules read as text (QString, QHostAddress), one header lookup at a time: the
// reference that the gate's reading of the bytes must agree with, verdict for verdict.
namespace reference {

QList<QByteArray> headerValues(const HttpRequest &request, const QByteArray &name)
{
    QList<QByteArray> values;
    const QMultiMap<QByteArray, QByteArray> headers = request.getHeaderMap();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            values << it.value().trimmed();
    }
    return values;
}

struct Authority
{
    QString scheme;
    QString host;
    int port = -1;
    bool valid = false;
};

Authority parseAuthority(const QByteArray &text)
{
    Authority result;
    QString value = QString::fromLatin1(text).toLower();
    if (value.isEmpty())
        return result;
    QString portText;
    if (value.startsWith(QLatin1Char('['))) {
        const int close = value.indexOf(QLatin1Char(']'));
        if (close < 0)
            return result;
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return result;
            portText = rest.mid(1);
        }
        value = value.left(close + 1);
    } else {
        const int colon = value.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            portText = value.mid(colon + 1);
            value = value.left(colon);
        }
    }
    if (value.isEmpty())
        return result;
    if (!portText.isNull()) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || portText.isEmpty() || port < 0 || port > 65535
            || !std::all_of(portText.cbegin(), portText.cend(), [](QChar c) { return c.isDigit(); }))
            return result;
        result.port = port;
    }
    result.host = value;
    result.valid = true;
    return result;
}

bool isLoopbackName(const QString &host)
{
    if (host == QLatin1String("localhost") || host == QLatin1String("[::1]"))
        return true;
    if (host.split(QLatin1Char('.')).size() != 4)
        return false;
    QHostAddress address;
    return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol && address.isLoopback();
}

bool listensOnLoopbackOnly(const QString &listenerHost)
{
    const QString host = listenerHost.trimmed().toLower();
    if (host.isEmpty())
        return false;
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

int defaultPort(const QString &scheme) { return scheme == QLatin1String("https") ? 443 : 80; }

Authority originOf(const QByteArray &text, bool prefixOnly)
{
    Authority result;
    const int mark = text.indexOf("://");
    if (mark <= 0)
        return result;
    const QString scheme = QString::fromLatin1(text.left(mark)).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return result;
    int end = mark + 3;
    while (end < text.size() && text.at(end) != '/' && text.at(end) != '?' && text.at(end) != '#')
        ++end;
    if (prefixOnly && end != text.size())
        return result;
    const QByteArray authority = text.mid(mark + 3, end - mark - 3);
    if (authority.contains('@'))
        return result;
    result = parseAuthority(authority);
    if (!result.valid)
        return result;
    result.scheme = scheme;
    if (result.port < 0)
        result.port = defaultPort(scheme);
    return result;
}

QString ownScheme(const HttpRequest &request)
{
    const QList<QByteArray> forwarded = headerValues(request, "X-Forwarded-Proto");
    if (forwarded.isEmpty())
        return request.isEncrypted() ? QStringLiteral("https") : QStringLiteral("http");
    QString scheme;
    for (const QByteArray &value : forwarded) {
        for (const QByteArray &item : value.split(',')) {
            const QString one = QString::fromLatin1(item.trimmed()).toLower();
            if ((one != QLatin1String("http") && one != QLatin1String("https")) || (!scheme.isEmpty() && one != scheme))
                return QString();
            scheme = one;
        }
    }
    return scheme;
}

enum class Verdict { admitted, badRequest, forbidden };

Verdict judge(const HttpRequest &request, RequestGate::Effect effect, const QString &listenerHost, int listenerPort)
{
    Authority own;
    const QList<QByteArray> hosts = headerValues(request, "Host");
    if (hosts.isEmpty()) {
        if (!request.isHttp10())
            return Verdict::badRequest;
    } else {
        if (hosts.size() > 1)
            return Verdict::badRequest;
        own = parseAuthority(hosts.first());
        if (!own.valid)
            return Verdict::badRequest;
    }
    if (listensOnLoopbackOnly(listenerHost) && own.valid && !isLoopbackName(own.host))
        return Verdict::forbidden;
    if (effect == RequestGate::Effect::shows)
        return Verdict::admitted;
    const QString scheme = ownScheme(request);
    if (scheme.isEmpty())
        return Verdict::forbidden;
    own.scheme = scheme;
    if (own.valid && own.port < 0)
        own.port = defaultPort(scheme);
    for (const QByteArray &site : headerValues(request, "Sec-Fetch-Site")) {
        const QByteArray value = site.toLower();
        if (value != "same-origin" && value != "none")
            return Verdict::forbidden;
    }
    if (!own.valid) {
        own.host = listenerHost.trimmed().toLower();
        if (own.host.contains(QLatin1Char(':')) && !own.host.startsWith(QLatin1Char('[')))
            own.host = QLatin1Char('[') + own.host + QLatin1Char(']');
        own.port = listenerPort;
        own.valid = !own.host.isEmpty();
    }
    auto sameAsOwn = [&own](const QByteArray &text, bool prefixOnly) {
        const Authority origin = originOf(text, prefixOnly);
        return own.valid && origin.valid && origin.scheme == own.scheme && origin.host == own.host
               && origin.port == own.port;
    };
    for (const QByteArray &origin : headerValues(request, "Origin")) {
        if (!sameAsOwn(origin, true))
            return Verdict::forbidden;
    }
    for (const QByteArray &referer : headerValues(request, "Referer")) {
        if (!sameAsOwn(referer, false))
            return Verdict::forbidden;
    }
    return Verdict::admitted;
}

} // namespace reference

// Requests made of the pieces where a reading of the bytes and one of the text could part: letter
// case (Latin-1 capitals too), ports with zeros, signs and too many digits, IPv6 brackets, other
// spellings of loopback addresses, percent signs, empty values, repeated headers, trailing dots
// and white space.
class GateCases
{
public:
    explicit GateCases(quint32 seed) : m_random(seed) {}

    QByteArray host()
    {
        static const char *const names[] = {
            "localhost", "LocalHost", "LOCALHOST", "127.0.0.1", "127.5.6.7", "127.255.255.255", "127.0.0.256",
            "127.1", "127.0.1", "2130706433", "0177.0.0.1", "0x7f.0.0.1", "0X7F.0.0.1", "127.0.0.01", "127.0.0.08",
            "127.000.000.001", "127.0.0.1.", "127.0.0.1 ", " 127.0.0.1", "127.0. 0.1", "127.0.0.+1", "127.0.0.-1",
            "127..0.1", "128.0.0.1", "1.2.3.4", "[::1]", "[::1", "[0:0:0:0:0:0:0:1]", "[::2]", "[::ffff:127.0.0.1]",
            "[]", "::1", "box.lan", "BOX.lan", "box.lan.", "\xC0" "b.lan", "\xE0" "b.lan", "\xE0" "B.LAN", "\xD7" "x",
            "\xF7" "x", "\xDE" "x", "\xFE" "x", "\xDF" "x", "\xFF" "x", "evil.example", "127.0.0.1.evil.example",
            "localhost.evil.example", "localhost.", "%31%32%37.0.0.1", "localhost%00", "local%68ost", "", "a b",
            "127.0.0.1\xA0", "127.0.0.1\x85", "127.0.0.1\x0b", "127.0.0.1\t", "127\t.0.0.1", "0.0.0.0", "::",
            "127.0.0.1@evil.example", "a/b"};
        // Often the host that the request named, as a page's own Origin and Referer name it.
        QByteArray name = !m_named.isEmpty() && chance(2) ? m_named : QByteArray(pick(names));
        if (chance(4)) {
            // Some letters in the other case, Latin-1 letters too (and the two signs among them).
            for (char &c : name) {
                const auto u = static_cast<unsigned char>(c);
                if (((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || u >= 0xC0)
                    c = chance(2) ? char(u ^ 0x20) : c;
            }
        }
        m_named = name;
        return name + port();
    }

    QByteArray port()
    {
        static const char *const ports[] = {"", "", ":8080", ":8080", ":08080", ":80", ":443", ":0", ":65535", ":8443"};
        static const char *const odd[] = {":65536", ":4294975376", ":99999999999999998080", ":+80", ": 80", ":80 ",
                                          ":80x", ":8080:1", ":", ":-1", ":\xD9\xA3"};
        return chance(4) ? pick(odd) : pick(ports);
    }

    QByteArray scheme()
    {
        static const char *const schemes[] = {"http", "http", "https", "https", "HTTP", "hTtPs", "ftp", "", "http:",
                                              "https ", " http"};
        return pick(schemes);
    }

    // An Origin, or the start of a Referer when tail is true.
    QByteArray origin(bool tail)
    {
        static const char *const odd[] = {"null", "", "//127.0.0.1:8080", "http:/127.0.0.1:8080", "http//x",
                                          "://127.0.0.1", "http://", "http://@", "http://a@127.0.0.1:8080"};
        if (chance(10))
            return pick(odd);
        QByteArray text = scheme() + "://" + host();
        if (tail) {
            static const char *const tails[] = {"", "/", "/x.html", "/a%2Fb?x=%40&y=%", "?x=|", "#f{", "/x@y",
                                                "@evil.example/", "/root/home.html?a={|}&b=^`#x{"};
            text += pick(tails);
        } else if (chance(10)) {
            text += "/";
        }
        return text;
    }

    QByteArray fetchSite()
    {
        static const char *const sites[] = {"same-origin", "SAME-ORIGIN", "Same-Origin", "none", "NONE",
                                            "cross-site", "same-site", "", "same-origin, none", "same-origin\xA0"};
        return pick(sites);
    }

    QByteArray forwardedProto()
    {
        static const char *const protos[] = {"http", "https", "HTTPS", "https, https", "https,http", "", "ftp",
                                             "https,", ",https", "  https , https ", "http,http,HTTP", "\xE9http"};
        return pick(protos);
    }

    // A name in one of the spellings a client may use.
    QByteArray name(const char *canonical)
    {
        const QByteArray text(canonical);
        switch (m_random.bounded(4)) {
        case 0:
            return text.toLower();
        case 1:
            return text.toUpper();
        default:
            return text;
        }
    }

    QByteArray value(const QByteArray &text)
    {
        static const char *const blanks[] = {"", "", "", " ", "\t", "  "};
        return QByteArray(pick(blanks)) + text + pick(blanks);
    }

    // A whole request and whether it came over TLS.
    QByteArray request(bool *encrypted)
    {
        // The target of the absolute form is cut at blanks only: a tab stays in its authority.
        static const char *const targetBlanks[] = {"", "", "\t", "\x0b"};
        *encrypted = chance(3);
        m_named.clear();
        QByteArray head;
        const bool http10 = chance(4);
        if (chance(5))
            head = "GET " + scheme() + "://" + host() + pick(targetBlanks) + "/ajax.html " + (http10 ? "HTTP/1.0" : "HTTP/1.1")
                   + "\r\n";
        else
            head = QByteArray("GET /ajax.html?func=getAppState ") + (http10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\n";
        QList<QByteArray> lines;
        const int hosts = chance(6) ? 0 : chance(10) ? 2 : 1;
        for (int i = 0; i < hosts; ++i)
            lines << name("Host") + ":" + value(host());
        for (int i = 0, n = count(); i < n; ++i)
            lines << name("Origin") + ":" + value(origin(false));
        for (int i = 0, n = count(); i < n; ++i)
            lines << name("Referer") + ":" + value(origin(true));
        for (int i = 0, n = count(); i < n; ++i)
            lines << name("Sec-Fetch-Site") + ":" + value(fetchSite());
        for (int i = 0, n = chance(2) ? count() : 0; i < n; ++i)
            lines << name("X-Forwarded-Proto") + ":" + value(forwardedProto());
        if (chance(2))
            lines << "Accept: */*";
        std::shuffle(lines.begin(), lines.end(), m_random);
        return head + lines.join("\r\n") + (lines.isEmpty() ? "" : "\r\n") + "\r\n";
    }

private:
    template <int N>
    const char *pick(const char *const (&list)[N])
    {
        return list[m_random.bounded(N)];
    }
    bool chance(int oneIn) { return m_random.bounded(oneIn) == 0; }
    // None most often, one, or now and then two.
    int count() { return chance(2) ? 0 : chance(5) ? 2 : 1; }

    QRandomGenerator m_random;
    QByteArray m_named;
};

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
    void sameVerdictsAsTheTextReading();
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

    // Spellings where a reading of the bytes could part from a reading of the text.
    QTest::newRow("letters: names and values in capitals")
        << QByteArray("HOST: LOCALHOST:8080\r\nORIGIN: HTTP://LocalHost:8080\r\nSEC-FETCH-SITE: Same-Origin\r\n") << lo
        << false << true << false;
    QTest::newRow("letters: Sec-Fetch-Site NONE") << host + "Sec-Fetch-Site: NONE\r\n" << lo << false << true << false;
    QTest::newRow("letters: foreign Origin under a name in capitals")
        << host + "ORIGIN: http://evil.example\r\n" << lo << false << false << false;
    QTest::newRow("letters: Latin-1 letters in the other case")
        << QByteArray("Host: \xC0" "b.lan:8080\r\nOrigin: http://\xE0" "B.LAN:8080\r\n") << any << false << true << false;
    QTest::newRow("letters: multiplication and division signs are no pair")
        << QByteArray("Host: \xD7" "x:8080\r\nOrigin: http://\xF7" "x:8080\r\n") << any << false << false << false;
    QTest::newRow("letters: foreign Host in capitals") << QByteArray("Host: EVIL.example:8080\r\n") << lo << true << false
                                                       << false;
    QTest::newRow("port: leading zero in Host") << QByteArray("Host: 127.0.0.1:08080\r\nOrigin: http://127.0.0.1:8080\r\n")
                                                << lo << false << true << false;
    QTest::newRow("port: Host names the default, Origin leaves it out")
        << QByteArray("Host: localhost:80\r\nOrigin: http://localhost\r\n") << lo << false << true << false;
    QTest::newRow("port: Origin names the default, Host leaves it out")
        << QByteArray("Host: localhost\r\nOrigin: http://localhost:80\r\n") << lo << false << true << false;
    QTest::newRow("port: the highest") << QByteArray("Host: localhost:65535\r\nOrigin: http://localhost:65535\r\n") << lo
                                       << false << true << false;
    QTest::newRow("port: Origin above the highest")
        << QByteArray("Host: localhost:65535\r\nOrigin: http://localhost:65536\r\n") << lo << false << false << false;
    QTest::newRow("port: Origin port empty") << host + "Origin: http://127.0.0.1:\r\n" << lo << false << false << false;
    QTest::newRow("port: Origin port with a sign") << host + "Origin: http://127.0.0.1:+8080\r\n" << lo << false << false
                                                   << false;
    QTest::newRow("port: Origin port of many digits")
        << host + "Origin: http://127.0.0.1:99999999999999998080\r\n" << lo << false << false << false;
    QTest::newRow("IPv6: own Origin") << QByteArray("Host: [::1]:8080\r\nOrigin: http://[::1]:8080\r\n") << lo << false
                                      << true << false;
    QTest::newRow("IPv6: Origin of another address") << QByteArray("Host: [::1]:8080\r\nOrigin: http://[::2]:8080\r\n")
                                                     << lo << false << false << false;
    QTest::newRow("IPv6: Origin unclosed") << QByteArray("Host: [::1]:8080\r\nOrigin: http://[::1:8080\r\n") << lo << false
                                           << false << false;
    QTest::newRow("IPv6: Host of another address") << QByteArray("Host: [::2]:8080\r\n") << lo << true << false << false;
    QTest::newRow("IPv6: Host in a longer spelling")
        << QByteArray("Host: [0:0:0:0:0:0:0:1]:8080\r\n") << lo << true << false << false;
    QTest::newRow("IPv6: listener on ::1, Origin without Host")
        << QByteArray("Origin: http://[::1]:8080\r\n") << QStringLiteral("::1") << false << true << false;
    QTest::newRow("IPv6: listener on ::1, Origin in capitals without Host")
        << QByteArray("Origin: http://[::1]:8080\r\n") << QStringLiteral("::1") << false << true << false;
    QTest::newRow("percent: Host of escapes") << QByteArray("Host: %31%32%37.0.0.1:8080\r\n") << lo << true << false
                                              << false;
    QTest::newRow("percent: escaped colon in Origin") << host + "Origin: http://127.0.0.1%3A8080\r\n" << lo << false
                                                      << false << false;
    QTest::newRow("percent: escapes in the Referer's path")
        << host + "Referer: http://127.0.0.1:8080/a%2Fb?x=%40&y=%\r\n" << lo << false << true << false;
    QTest::newRow("percent: escaped @ in the Referer's authority")
        << host + "Referer: http://127.0.0.1%40evil.example:8080/\r\n" << lo << false << false << false;
    QTest::newRow("empty: Origin") << host + "Origin:\r\n" << lo << false << false << false;
    QTest::newRow("empty: Referer") << host + "Referer: \r\n" << lo << false << false << false;
    QTest::newRow("empty: Sec-Fetch-Site") << host + "Sec-Fetch-Site:\r\n" << lo << false << false << false;
    QTest::newRow("empty: X-Forwarded-Proto") << host + "X-Forwarded-Proto:\r\n" << lo << false << false << false;
    QTest::newRow("empty: an item of X-Forwarded-Proto")
        << host + "X-Forwarded-Proto: http,\r\n" << lo << false << false << false;
    QTest::newRow("empty: Origin, for a file") << host + "Origin:\r\n" << lo << true << true << false;
    QTest::newRow("repeated: two own Referers")
        << host + "Referer: http://127.0.0.1:8080/a\r\nReferer: http://127.0.0.1:8080/b\r\n" << lo << false << true
        << false;
    QTest::newRow("repeated: a foreign Referer second")
        << host + "Referer: http://127.0.0.1:8080/a\r\nreferer: http://evil.example/b\r\n" << lo << false << false
        << false;
    QTest::newRow("repeated: Sec-Fetch-Site same-origin and none")
        << host + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: none\r\n" << lo << false << true << false;
    QTest::newRow("repeated: Sec-Fetch-Site cross-site second")
        << host + "Sec-Fetch-Site: same-origin\r\nsec-fetch-site: cross-site\r\n" << lo << false << false << false;
    QTest::newRow("repeated: own Origin under two spellings of its name")
        << host + "Origin: http://127.0.0.1:8080\r\norigin: http://127.0.0.1:8080\r\n" << lo << false << true << false;
    QTest::newRow("trailing dot: Host localhost.") << QByteArray("Host: localhost.:8080\r\n") << lo << true << false
                                                   << false;
    QTest::newRow("trailing dot: Host 127.0.0.1.") << QByteArray("Host: 127.0.0.1.:8080\r\n") << lo << true << false
                                                   << false;
    QTest::newRow("trailing dot: Origin of the name without it")
        << QByteArray("Host: box.lan.:8080\r\nOrigin: http://box.lan:8080\r\n") << any << false << false << false;
    QTest::newRow("loopback: 127.1, a resolver's spelling") << QByteArray("Host: 127.1:8080\r\n") << lo << true << false
                                                            << false;
    QTest::newRow("loopback: a decimal number") << QByteArray("Host: 2130706433:8080\r\n") << lo << true << false << false;
    QTest::newRow("loopback: a part above 255") << QByteArray("Host: 127.0.0.256:8080\r\n") << lo << true << false
                                                << false;
    QTest::newRow("loopback: 127.255.255.255") << QByteArray("Host: 127.255.255.255\r\n") << lo << true << true << false;
    QTest::newRow("loopback: 128.0.0.1") << QByteArray("Host: 128.0.0.1\r\n") << lo << true << false << false;
    QTest::newRow("whitespace: around the Origin")
        << host + "Origin: \t http://127.0.0.1:8080 \t\r\n" << lo << false << true << false;
    QTest::newRow("whitespace: inside the Origin") << host + "Origin: http:// 127.0.0.1:8080\r\n" << lo << false << false
                                                   << false;
    QTest::newRow("whitespace: around Sec-Fetch-Site")
        << host + "Sec-Fetch-Site:   same-origin  \r\n" << lo << false << true << false;
    QTest::newRow("whitespace: around the items of X-Forwarded-Proto")
        << QByteArray("Host: 127.0.0.1:8443\r\nX-Forwarded-Proto:  https , https \r\nOrigin: https://127.0.0.1:8443\r\n")
        << lo << false << true << false;
    QTest::newRow("whitespace: in the Host before its port")
        << QByteArray("Host: 127.0.0.1 :8080\r\nOrigin: http://127.0.0.1:8080\r\n") << lo << false << false << false;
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
    QTest::newRow("Host empty") << QByteArray("GET /x HTTP/1.1\r\nHost:\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host with an empty port") << QByteArray("GET /x HTTP/1.1\r\nHost: localhost:\r\n\r\n") << lo
                                             << badRequest;
    QTest::newRow("Host with a signed port") << QByteArray("GET /x HTTP/1.1\r\nHost: localhost:+80\r\n\r\n") << lo
                                             << badRequest;
    QTest::newRow("Host with a port of many digits")
        << QByteArray("GET /x HTTP/1.1\r\nHost: localhost:4294975376\r\n\r\n") << lo << badRequest;
    QTest::newRow("Host [::1] followed by text") << QByteArray("GET /x HTTP/1.1\r\nHost: [::1]x\r\n\r\n") << lo
                                                 << badRequest;
    QTest::newRow("Host :8080") << QByteArray("GET /x HTTP/1.1\r\nHost: :8080\r\n\r\n") << any << badRequest;
    QTest::newRow("Host twice, the second empty")
        << QByteArray("GET /x HTTP/1.1\r\nHost: localhost\r\nHOST:\r\n\r\n") << lo << badRequest;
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

// The gate and the reference agree on every request of many made of odd pieces, for listeners
// on loopback names and addresses, on every address and on a name, files and calls alike. The
// number of requests and the seed may be given in DALVORAN_GATE_CASES and DALVORAN_GATE_SEED for
// a longer run by hand.
void tst_RequestGate::sameVerdictsAsTheTextReading()
{
    bool ok = false;
    int cases = qEnvironmentVariableIntValue("DALVORAN_GATE_CASES", &ok);
    if (!ok || cases <= 0)
        cases = 20000;
    const quint32 seed = quint32(qEnvironmentVariableIntValue("DALVORAN_GATE_SEED"));
    GateCases make(seed ? seed : 20261213u);
    struct Listener
    {
        QString host;
        int port;
    };
    const QList<Listener> listeners = {{QStringLiteral("127.0.0.1"), 8080},   {QString(), 8080},
                                       {QStringLiteral("localhost"), 8080},   {QStringLiteral(" LocalHost "), 80},
                                       {QStringLiteral("::1"), 8080},         {QStringLiteral("::"), 443},
                                       {QStringLiteral("127.0.0.2"), 8443},   {QStringLiteral("0.0.0.0"), 8080},
                                       {QStringLiteral("box.lan"), 8080},     {QStringLiteral("\u00C0B.lan"), 8080},
                                       {QStringLiteral("\u0100b.lan"), 8080}, {QStringLiteral("127.0.0.1"), 65536 + 8080}};
    QList<RequestGate> gates;
    for (const Listener &listener : listeners) {
        HttpServerSettings settings;
        settings.host = listener.host;
        settings.port = listener.port;
        gates << RequestGate(settings);
    }
    const RequestGate anyAddress = gateOn(QString());
    int judged = 0;
    int admitted = 0;
    int badRequests = 0;
    for (int i = 0; i < cases; ++i) {
        bool encrypted = false;
        const QByteArray bytes = make.request(&encrypted);
        HttpRequest request(16000, 1000000);
        request.setEncrypted(encrypted);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        while (buffer.bytesAvailable() > 0 && request.getStatus() != HttpRequest::complete
               && request.getStatus() != HttpRequest::aborted)
            request.readFromSocket(&buffer);
        if (request.getStatus() != HttpRequest::complete)
            continue;
        ++judged;
        // A request the gate cannot judge is refused with 400 whatever the listener: on every
        // address, a file's request is refused for that alone.
        const bool bad = reference::judge(request, RequestGate::Effect::shows, QString(), 8080)
                         == reference::Verdict::badRequest;
        badRequests += bad;
        QVERIFY2(anyAddress.allows(request, RequestGate::Effect::shows) == !bad, bytes.toPercentEncoding(" \r\n:/").constData());
        for (int l = 0; l < listeners.size(); ++l) {
            for (const RequestGate::Effect effect : {RequestGate::Effect::shows, RequestGate::Effect::acts}) {
                const bool expected = reference::judge(request, effect, listeners.at(l).host, listeners.at(l).port)
                                      == reference::Verdict::admitted;
                admitted += expected;
                if (gates.at(l).allows(request, effect) != expected) {
                    const QByteArray what = "listener " + listeners.at(l).host.toUtf8() + ":"
                                            + QByteArray::number(listeners.at(l).port)
                                            + (effect == RequestGate::Effect::shows ? " shows" : " acts")
                                            + (encrypted ? " over TLS" : "") + ", expected "
                                            + (expected ? "admitted" : "refused") + ":\n"
                                            + bytes.toPercentEncoding(" \r\n:/,;=?&|{}[]^`#@");
                    QFAIL(what.constData());
                }
            }
        }
    }
    // The cases reach every verdict.
    QVERIFY(judged > cases / 2);
    QVERIFY(admitted > 0 && badRequests > 0);
    qInfo("%d requests judged, %d bad, %d of %d verdicts admitted", judged, badRequests, admitted,
          judged * int(listeners.size()) * 2);
}

QTEST_GUILESS_MAIN(tst_RequestGate)
#include "tst_RequestGate.moc"
