#pragma once

#include <QByteArray>

class HttpRequest;
class HttpResponse;
struct HttpServerSettings;

// The one check both programs make before a request may act: a page of another site must not
// drive the program through the user's browser (cross-site requests), and while the server
// listens on loopback only, a name that is not a loopback name must not reach it (DNS rebinding).
class RequestGate
{
public:
    // What a request does, as its request handler knows it.
    enum class Effect {
        // A file of the document root, or a page that is only shown (a GET of a page, the login
        // page without credentials): a page of another site may embed it or link to it, so
        // only the Host rule applies.
        shows,
        // A call, a login that carries credentials, an upload, an export, a download: it acts
        // or hands out data, so it must come from the server's own pages.
        acts
    };

    // A gate that knows no listener: every Host passes, and a request without Host has no
    // own origin.
    RequestGate() = default;
    // The gate of the listener with these settings (as read when it started to listen): its
    // host (empty listens on every address) and port.
    explicit RequestGate(const HttpServerSettings &listener);

    // True when the request may go on; otherwise the reply has been written as the last part
    // and the caller does nothing more: 400 "400 bad request" for a request whose Host cannot
    // be judged (an HTTP/1.1 request without Host, a Host given twice or one that does not
    // parse: RFC 9112), else 403 "403 forbidden".
    bool admit(const HttpRequest &request, HttpResponse &response, Effect effect) const;
    // The decision alone, without a reply.
    bool allows(const HttpRequest &request, Effect effect) const;

private:
    enum class Verdict { admitted, badRequest, forbidden };
    // The one decision, which admit() answers and allows() tells.
    Verdict judge(const HttpRequest &request, Effect effect) const;

    // Worked out once from the listener's settings. While it is bound to a loopback address,
    // only loopback names may reach it.
    bool m_loopbackOnly = false;
    // The listener's address as an origin writes it (lower case, an IPv6 address in brackets),
    // the server's own for a request that names no host; empty: none.
    QByteArray m_listenerName;
    int m_listenerPort = 0;
};
