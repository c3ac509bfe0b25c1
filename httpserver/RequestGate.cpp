#include "RequestGate.h"

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpServerSettings.h"

#include <QHostAddress>
#include <QVarLengthArray>

#include <algorithm>

// The gate runs for every call, so it reads the request's header values where they lie: a span
// of bytes for each part it compares, no copy, no text conversion. Letter case is folded the way
// Latin-1 text is lower-cased (A-Z and the Latin-1 capitals), the same rule whichever side the
// bytes come from.

namespace {

struct Span
{
    const char *data = nullptr;
    int size = 0;

    Span() = default;
    Span(const char *d, int n) : data(d), size(n) {}
    explicit Span(const QByteArray &bytes) : data(bytes.constData()), size(bytes.size()) {}

    char at(int i) const { return data[i]; }
    bool isEmpty() const { return size == 0; }
    Span mid(int from, int length) const { return Span(data + from, length); }
    Span from(int at) const { return Span(data + at, size - at); }
    int indexOf(char c, int start = 0) const
    {
        for (int i = start; i < size; ++i) {
            if (data[i] == c)
                return i;
        }
        return -1;
    }
};

// White space as a QByteArray trims it: blank, tab, line feed, vertical tab, form feed, CR.
inline bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

Span trimmed(Span text)
{
    while (text.size > 0 && isBlank(text.data[0])) {
        ++text.data;
        --text.size;
    }
    while (text.size > 0 && isBlank(text.data[text.size - 1]))
        --text.size;
    return text;
}

inline unsigned char folded(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7) ? u + 0x20 : u;
}

// Equal when letter case is folded.
bool sameFolded(Span text, Span other)
{
    if (text.size != other.size)
        return false;
    for (int i = 0; i < text.size; ++i) {
        if (folded(text.data[i]) != folded(other.data[i]))
            return false;
    }
    return true;
}

// The same with a name of the gate's own, in lower case already.
template <int N> bool sameFolded(Span text, const char (&lower)[N])
{
    if (text.size != N - 1)
        return false;
    for (int i = 0; i < N - 1; ++i) {
        if (folded(text.data[i]) != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

enum class Scheme { none, http, https };

Scheme schemeOf(Span text)
{
    if (sameFolded(text, "http"))
        return Scheme::http;
    if (sameFolded(text, "https"))
        return Scheme::https;
    return Scheme::none;
}

int defaultPort(Scheme scheme)
{
    return scheme == Scheme::https ? 443 : 80;
}

struct Authority
{
    // As written: compared with the letter case folded.
    Span host;
    int port = -1;
    bool valid = false;
};

// "host", "host:port", "[v6]" or "[v6]:port". The port is digits only, at most 65535, leading
// zeros allowed. The host is not checked further: it is only ever compared.
Authority parseAuthority(Span text)
{
    Authority result;
    if (text.isEmpty())
        return result;
    Span host = text;
    Span port;
    bool hasPort = false;
    if (text.at(0) == '[') {
        const int close = text.indexOf(']');
        if (close < 0)
            return result;
        if (close + 1 < text.size) {
            if (text.at(close + 1) != ':')
                return result;
            port = text.from(close + 2);
            hasPort = true;
        }
        host = text.mid(0, close + 1);
    } else {
        const int colon = text.indexOf(':');
        if (colon >= 0) {
            port = text.from(colon + 1);
            hasPort = true;
            host = text.mid(0, colon);
        }
    }
    if (host.isEmpty())
        return result;
    if (hasPort) {
        if (port.isEmpty())
            return result;
        int value = 0;
        for (int i = 0; i < port.size; ++i) {
            const char c = port.at(i);
            if (c < '0' || c > '9')
                return result;
            value = value * 10 + (c - '0');
            if (value > 65535)
                return result;
        }
        result.port = value;
    }
    result.host = host;
    result.valid = true;
    return result;
}

// "localhost", "[::1]" or a 127.0.0.0/8 address of four dotted parts. "127.1" or a single number
// are names a resolver may read differently, never loopback here. The plain dotted form, which
// a browser sends, is read at once; four parts in another spelling (octal or hexadecimal parts,
// leading zeros, blanks) go to the address parser.
bool isLoopbackName(Span host)
{
    if (sameFolded(host, "localhost") || sameFolded(host, "[::1]"))
        return true;
    int dots = 0;
    for (int i = 0; i < host.size; ++i)
        dots += host.at(i) == '.';
    if (dots != 3)
        return false;
    int parts[4] = {0, 0, 0, 0};
    int part = 0;
    int digits = 0;
    bool plain = true;
    for (int i = 0; i <= host.size && plain; ++i) {
        if (i == host.size || host.at(i) == '.') {
            plain = digits > 0 && parts[part] <= 255;
            ++part;
            digits = 0;
            continue;
        }
        const char c = host.at(i);
        // A leading zero makes an octal part.
        plain = c >= '0' && c <= '9' && !(digits == 1 && parts[part] == 0) && digits < 3;
        parts[part] = parts[part] * 10 + (c - '0');
        ++digits;
    }
    if (plain)
        return parts[0] == 127;
    const QString text = QString::fromLatin1(host.data, host.size).toLower();
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol && address.isLoopback();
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

struct Origin
{
    Scheme scheme = Scheme::none;
    Authority authority;
};

// The origin that a browser's Origin or Referer names: its "scheme://host[:port]" prefix, the
// scheme http or https in any letter case. A Referer is the whole address of the page, which a
// browser sends as it stands, with characters such as | ^ ` { } in its query: the rest after
// the prefix need not parse. An Origin is the prefix alone.
Origin originOf(Span text, bool prefixOnly)
{
    Origin result;
    int mark = -1;
    for (int i = 0; i + 2 < text.size; ++i) {
        if (text.at(i) == ':' && text.at(i + 1) == '/' && text.at(i + 2) == '/') {
            mark = i;
            break;
        }
    }
    if (mark <= 0)
        return result;
    const Scheme scheme = schemeOf(text.mid(0, mark));
    if (scheme == Scheme::none)
        return result;
    int end = mark + 3;
    while (end < text.size && text.at(end) != '/' && text.at(end) != '?' && text.at(end) != '#')
        ++end;
    if (prefixOnly && end != text.size)
        return result;
    const Span authority = text.mid(mark + 3, end - mark - 3);
    // User information is never part of an origin; a browser leaves it out of a Referer.
    if (authority.indexOf('@') >= 0)
        return result;
    result.authority = parseAuthority(authority);
    if (!result.authority.valid)
        return result;
    result.scheme = scheme;
    if (result.authority.port < 0)
        result.authority.port = defaultPort(scheme);
    return result;
}

// The headers the gate reads, found in one pass. Header names are compared without regard to
// letter case, and every occurrence counts: a second Origin or Host must not slip past the check
// of the first.
struct GateHeaders
{
    QVarLengthArray<Span, 2> hosts;
    QVarLengthArray<Span, 2> forwardedProtos;
    QVarLengthArray<Span, 2> fetchSites;
    QVarLengthArray<Span, 2> origins;
    QVarLengthArray<Span, 2> referers;

    explicit GateHeaders(const QMultiMap<QByteArray, QByteArray> &headers)
    {
        for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
            const Span name(it.key());
            QVarLengthArray<Span, 2> *list = nullptr;
            switch (name.size) {
            case 4:
                list = sameFolded(name, "host") ? &hosts : nullptr;
                break;
            case 6:
                list = sameFolded(name, "origin") ? &origins : nullptr;
                break;
            case 7:
                list = sameFolded(name, "referer") ? &referers : nullptr;
                break;
            case 14:
                list = sameFolded(name, "sec-fetch-site") ? &fetchSites : nullptr;
                break;
            case 17:
                list = sameFolded(name, "x-forwarded-proto") ? &forwardedProtos : nullptr;
                break;
            default:
                break;
            }
            if (list)
                list->append(trimmed(Span(it.value())));
        }
    }
};

// The scheme the browser reached the server with. A proxy that ends TLS says "https" in
// X-Forwarded-Proto; a page of another site cannot send that header at all (it is no header
// that a cross-site request may carry without a CORS preflight, and the server grants none), so
// taking it lets no foreign page through. Several values or a list must agree; anything but
// http or https is no scheme.
Scheme ownScheme(const HttpRequest &request, const GateHeaders &headers)
{
    if (headers.forwardedProtos.isEmpty())
        return request.isEncrypted() ? Scheme::https : Scheme::http;
    Scheme scheme = Scheme::none;
    for (const Span &value : headers.forwardedProtos) {
        int start = 0;
        for (int i = 0; i <= value.size; ++i) {
            if (i < value.size && value.at(i) != ',')
                continue;
            const Scheme one = schemeOf(trimmed(value.mid(start, i - start)));
            if (one == Scheme::none || (scheme != Scheme::none && one != scheme))
                return Scheme::none;
            scheme = one;
            start = i + 1;
        }
    }
    return scheme;
}

} // namespace

RequestGate::RequestGate(const HttpServerSettings &listener)
    : m_loopbackOnly(listensOnLoopbackOnly(listener.host)), m_listenerPort(listener.port)
{
    // Without a Host the address the server listens on is its own name, as an origin writes it.
    QString name = listener.host.trimmed().toLower();
    if (name.contains(QLatin1Char(':')) && !name.startsWith(QLatin1Char('[')))
        name = QLatin1Char('[') + name + QLatin1Char(']');
    // A name outside Latin-1 is one that no origin of a request can spell.
    const bool latin1 = std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    if (latin1)
        m_listenerName = name.toLatin1();
}

RequestGate::Verdict RequestGate::judge(const HttpRequest &request, Effect effect) const
{
    // Held while the spans point into it.
    const QMultiMap<QByteArray, QByteArray> headerMap = request.getHeaderMap();
    const GateHeaders headers(headerMap);

    // The server a request names in its Host. Every HTTP/1.1 client names it, once and in a form
    // that reads (RFC 9112): a request without Host (HTTP/1.1), with two, or with one that does
    // not parse is not one the server can judge, and is answered 400. An HTTP/1.0 client may
    // leave it out: no authority then.
    Authority named;
    if (headers.hosts.isEmpty()) {
        if (!request.isHttp10())
            return Verdict::badRequest;
    } else {
        if (headers.hosts.size() > 1)
            return Verdict::badRequest;
        named = parseAuthority(headers.hosts.at(0));
        if (!named.valid)
            return Verdict::badRequest;
    }
    if (m_loopbackOnly && named.valid && !isLoopbackName(named.host))
        return Verdict::forbidden;
    if (effect == Effect::shows)
        return Verdict::admitted;

    // The server's own scheme is the one its client reached it with: a page served over TLS
    // is an https page, and the same address over plain http another origin.
    const Scheme scheme = ownScheme(request, headers);
    if (scheme == Scheme::none)
        return Verdict::forbidden;
    for (const Span &site : headers.fetchSites) {
        if (!sameFolded(site, "same-origin") && !sameFolded(site, "none"))
            return Verdict::forbidden;
    }
    Authority own = named;
    if (own.valid) {
        if (own.port < 0)
            own.port = defaultPort(scheme);
    } else {
        own.host = Span(m_listenerName);
        own.port = m_listenerPort;
        own.valid = !m_listenerName.isEmpty();
    }
    auto sameAsOwn = [&own, scheme](Span text, bool prefixOnly) {
        const Origin origin = originOf(text, prefixOnly);
        return own.valid && origin.scheme == scheme && origin.authority.port == own.port &&
               sameFolded(origin.authority.host, own.host);
    };
    for (const Span &origin : headers.origins) {
        if (!sameAsOwn(origin, true))
            return Verdict::forbidden;
    }
    for (const Span &referer : headers.referers) {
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
