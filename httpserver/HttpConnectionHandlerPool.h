#pragma once

#include "HttpConnectionHandler.h"
#include "HttpServerSettings.h"
#include "RateLimitedLog.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

class HttpRequestHandler;

// The connection-handler threads of one listener: created on demand up to maxThreads, reused
// for later connections, and retired one per cleanup run while more than minThreads are idle.
// Lives in the listener's thread.
// A free thread always goes to the next connection that has shown its request. Only once no
// thread can be had are busy threads asked to give their connections up to those that wait, in
// the order that HttpGiveWay sets: a head that takes longer than about a second, or a body that
// comes slower than a floor rate once its grace time is over, is closed; a connection kept alive
// between requests goes back to the listener. A connection being served, or one whose request
// has arrived, keeps its thread.
class HttpConnectionHandlerPool : public QObject
{
    Q_OBJECT
public:
    // tls: the connections' TLS configuration (HttpTlsConfiguration), null for plain ones; not
    // owned, it outlives the pool.
    HttpConnectionHandlerPool(const HttpServerSettings &settings, HttpRequestHandler *requestHandler,
                              const QSslConfiguration *tls);
    // Stops every handler thread; the waits for all of them share one bound. Connections that
    // the threads handed back meanwhile still reach connectionReturned.
    ~HttpConnectionHandlerPool() override;

    // An idle or a new handler, now handed the new connection; null when all maxThreads threads
    // are busy (or no new one can be started: descriptorsShort() then tells).
    HttpConnectionHandler *getConnectionHandler();
    // Whether the last getConnectionHandler() found no thread only for want of descriptors.
    bool descriptorsShort() const { return m_descriptorsShortNow; }
    // Asks busy threads whose connections may give way to give them up, until as many have been
    // asked as wanted (those asked before and not done yet count). Each answers by becoming idle
    // (a connection of its own may have come first); the listener then seats the next one.
    void askToGiveWay(int wanted);
    int maxThreads() const;

    // Whether a pool of this process has left a handler thread running because it did not stop
    // within the wait: that thread may still be inside the request handler, so what the request
    // handler uses must not be destroyed.
    static bool anyHandlerLeftRunning();

signals:
    // A handler has no connection any more.
    void handlerIdle();
    // What the threads hand back to the listener (see HttpConnectionHandler).
    void connectionReturned(HttpConnection connection);

public slots:
    void cleanup();

private:
    // Stops and deletes one handler, waiting up to waitMs (what is left of boundMs, the bound
    // named in the log); one whose thread will not end is left, not destroyed running.
    void retire(HttpConnectionHandler *handler, int waitMs, int boundMs);

    const HttpServerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    // Only the listener's thread touches the list: the handlers report through queued signals.
    QList<HttpConnectionHandler *> m_pool;
    QTimer m_cleanupTimer;
    const QSslConfiguration *m_sslConfiguration;
    RateLimitedLog m_descriptorsShort;
    bool m_descriptorsShortNow = false;
};
