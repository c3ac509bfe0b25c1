#include "RequestGate.h"

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpServerSettings.h"

#include <algorithm>

#include <QHostAddress>
#include <QStringList>
#include <QList>

namespace {

// Header names are compared without regard to letter case, and every occurrence counts: a
// second Origin or Host must not slip past the check of the first.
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

// "host", "host:port", "[v6]" or "[v6]:port"; the host in lower case.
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
    // Only the dotted form: "127.1" or a decimal number are names a resolver may read differently.
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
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

// The origin that a browser's Origin or Referer names: its "scheme://host[:port]" prefix, the
// scheme http or https in any letter case. A Referer is the whole address of the page, which a
// browser sends as it stands, with characters such as | ^ ` { } in its query: the rest after
// the prefix need not parse. An Origin is the prefix alone.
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
    // User information is never part of an origin; a browser leaves it out of a Referer.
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

// The scheme the browser reached the server with. A proxy that ends TLS says "https" in
// X-Forwarded-Proto; a page of another site cannot send that header at all (it is no header
// that a cross-site request may carry without a CORS preflight, and the server grants none), so
// taking it lets no foreign page through. Several values or a list must agree; anything but
// http or https is no scheme.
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

// The server a request names in its Host. Every HTTP/1.1 client names it, once and in a form
// that reads (RFC 9112): a request without Host (HTTP/1.1), with two, or with one that does not
// parse is not one the server can judge, and is answered 400. An HTTP/1.0 client may leave it
// out: no authority then.
struct NamedHost
{
    bool judged = false;
    Authority authority;
};

NamedHost namedHost(const HttpRequest &request)
{
    NamedHost result;
    const QList<QByteArray> hosts = headerValues(request, "Host");
    if (hosts.isEmpty()) {
        result.judged = request.isHttp10();
        return result;
    }
    if (hosts.size() > 1)
        return result;
    result.authority = parseAuthority(hosts.first());
    result.judged = result.authority.valid;
    return result;
}

} // namespace

RequestGate::RequestGate(const HttpServerSettings &listener)
    : m_listenerHost(listener.host), m_listenerPort(listener.port)
{
}

RequestGate::Verdict RequestGate::judge(const HttpRequest &request, Effect effect) const
{
    const NamedHost named = namedHost(request);
    if (!named.judged)
        return Verdict::badRequest;
    Authority own = named.authority;
    if (listensOnLoopbackOnly(m_listenerHost) && own.valid && !isLoopbackName(own.host))
        return Verdict::forbidden;
    if (effect == Effect::shows)
        return Verdict::admitted;

    // The server's own scheme is the one its client reached it with: a page served over TLS
    // is an https page, and the same address over plain http another origin.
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
        // Without a Host the address the server listens on is its own name.
        own.host = m_listenerHost.trimmed().toLower();
        if (own.host.contains(QLatin1Char(':')) && !own.host.startsWith(QLatin1Char('[')))
            own.host = QLatin1Char('[') + own.host + QLatin1Char(']');
        own.port = m_listenerPort;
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

bool RequestGate::allows(const HttpRequest &request, Effect effect) const
{
    return judge(request, effect) == Verdict::admitted;
}

bool RequestGate::admit(const HttpRequest &request, HttpResponse &response, Effect effect) const
{
    const Verdict verdict = judge(request, effect);
    if (verdict == Verdict::admitted)
        return true;
    qWarning("RequestGate: refused %s %s", request.getMethod().constData(), request.getPath().constData());
    if (verdict == Verdict::badRequest) {
        response.setStatus(400, "bad request");
        response.write("400 bad request", true);
        return false;
    }
    response.setStatus(403, "forbidden");
    response.write("403 forbidden", true);
    return false;
}
