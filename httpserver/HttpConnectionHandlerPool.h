#pragma once

#include "HttpConnectionHandler.h"
#include "HttpRequest.h"
#include "RateLimitedLog.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

class QSettings;
class HttpRequestHandler;

// The connection-handler threads of one listener: created on demand up to maxThreads, reused
// for later connections, and retired one per cleanup run while more than minThreads are idle.
// Also holds the TLS configuration that every handler shares. Lives in the listener's thread.
// A free thread always goes to the next connection that has shown its request. Only once all
// maxThreads threads are busy are threads asked to give their connections up to those that wait:
// a connection kept alive between requests goes back to the listener; a head that takes longer
// than about a second, or a body that comes slower than a floor rate once its grace time is
// over, is closed. A connection being served, or one whose request has arrived, keeps its thread.
class HttpConnectionHandlerPool : public QObject
{
    Q_OBJECT
public:
    // settings: the listener's settings (group "listener"), not owned.
    HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler);
    // Stops every handler thread; the waits for all of them share one bound. Connections that
    // the threads handed back meanwhile still reach connectionReturned or connectionLingering.
    ~HttpConnectionHandlerPool() override;

    // An idle or a new handler, now handed the new connection; null when all maxThreads threads
    // are busy (or no new one can be started: descriptorsShort() then tells).
    HttpConnectionHandler *getConnectionHandler();
    // Whether the last getConnectionHandler() found no thread only for want of descriptors.
    bool descriptorsShort() const { return m_descriptorsShortNow; }
    // What the first bytes that a connection has sent (up to peekBytes of them) show of its
    // request: only a connection that has shown it is given a thread, so that no thread waits on
    // a client; so many bytes that no head worth waiting for is that long show it too.
    HttpRequest::Start lookAtStart(const QByteArray &firstBytes, int peekBytes) const;
    int peekBytes() const;
    // Asks busy threads whose connections may give way to give them up, until as many have been
    // asked as wanted (those asked before and not done yet count). Each answers by becoming idle
    // (a connection of its own may have come first); the listener then seats the next one.
    void askToGiveWay(int wanted);
    int maxThreads() const;

    // How long a slow connection keeps its thread before it gives way, and how long a connection
    // waits for a thread while all are busy.
    struct Bounds
    {
        // A request head that is not complete after this long.
        int headMs = 1000;
        // A body that, after this grace time, has come slower than bodyMinRate bytes a second.
        int bodyGraceMs = 1000;
        int bodyMinRate = 500;
        // An encrypted connection kept alive between requests, idle this long; a plain one goes
        // back to the listener at once.
        int keptAliveMs = 1000;
        // A connection that has shown its request and finds no thread waits this long for one
        // before it is refused.
        int newcomerWaitMs = 2000;
        // At most this many connections wait without a thread, as many as the system's queue of
        // connections not yet accepted holds.
        int newcomersWaiting = 4096;
        // A finished or refused connection is drained until its client closes, for at most this
        // long in all, and this long without a byte.
        int lingerMs = 10000;
        int lingerGapMs = 2000;
    };
    static void setBounds(const Bounds &bounds) { s_bounds = bounds; }
    static Bounds bounds() { return s_bounds; }

    // Whether a pool of this process has left a handler thread running because it did not stop
    // within the wait: that thread may still be inside the request handler, so what the request
    // handler uses must not be destroyed.
    static bool anyHandlerLeftRunning();

signals:
    // A handler has no connection any more.
    void handlerIdle();
    // What the threads hand back to the listener (see HttpConnectionHandler).
    void connectionReturned(tSocketDescriptor socketDescriptor, qint64 idleSince);
    void connectionLingering(tSocketDescriptor socketDescriptor);

public slots:
    void cleanup();

private:
    void loadSslConfig();
    QString resolvedFileName(const QString &name) const;
    QVariant setting(const QString &key, const QVariant &fallback) const;
    // Stops and deletes one handler, waiting up to waitMs (what is left of boundMs, the bound
    // named in the log); one whose thread will not end is left, not destroyed running.
    void retire(HttpConnectionHandler *handler, int waitMs, int boundMs);

    QSettings *m_settings;
    HttpRequestHandler *m_requestHandler;
    QList<HttpConnectionHandler *> m_pool;
    QTimer m_cleanupTimer;
    QMutex m_mutex;
    QSslConfiguration *m_sslConfiguration = nullptr;
    RateLimitedLog m_descriptorsShort;
    bool m_descriptorsShortNow = false;
    // The limits of a request, for the look at a connection's first bytes.
    int m_maxRequestSize = 16000;
    int m_maxMultiPartSize = 1000000;

    static Bounds s_bounds;
};
