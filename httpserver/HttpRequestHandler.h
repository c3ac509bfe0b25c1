#pragma once

#include <QObject>

class HttpRequest;
class HttpResponse;
struct HttpServerSettings;

// Base of everything that answers a request. One object serves all connection threads at once,
// so an override of service() must be safe to run concurrently.
class HttpRequestHandler : public QObject
{
    Q_OBJECT
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    // Answers one complete request on the connection's thread; the default answers 501.
    virtual void service(HttpRequest &request, HttpResponse &response);
    // Asked on the connection's thread when a client waits for "100 Continue" before it sends
    // the body: false when the request is refused on its head alone, its reply then written as
    // the last part, and the body is never read. The default lets every body come.
    virtual bool acceptsBody(const HttpRequest &request, HttpResponse &response);
    // Called by the listener that serves this handler with the settings it has read, once,
    // before its first connection: a handler that judges requests by the listener's address
    // (RequestGate) keeps them. The default keeps nothing.
    virtual void listenerStarted(const HttpServerSettings &settings);
};
