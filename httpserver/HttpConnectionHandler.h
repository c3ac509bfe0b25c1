#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

class QSettings;
class QTcpSocket;
class HttpRequest;
class HttpRequestHandler;

// The native socket descriptor, as wide as a pointer; registered under this name so that it can
// travel through a queued signal to a handler thread.
typedef qintptr tSocketDescriptor;

// One worker thread of the HTTP server. The pool hands it one accepted connection at a time; it
// reads the requests of that connection, passes each to the request handler's service() and
// keeps the connection open for the next request unless the client or the protocol ends it.
// A connection that holds no work for the thread goes back to the listener when the thread is
// asked to give way: one kept alive between requests, and the lingering close of a finished one.
class HttpConnectionHandler : public QThread
{
    Q_OBJECT
public:
    // settings: the listener's settings (group "listener"), not owned; sslConfiguration: owned by
    // the pool, null for plain TCP. The thread starts at once and waits for connections.
    HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                          const QSslConfiguration *sslConfiguration = nullptr);
    // Stops the thread, waiting as long as it takes; call finish() first to bound the wait.
    ~HttpConnectionHandler() override;

    // What the thread's connection is doing, as the pool sees it when it looks for a thread.
    enum class Phase {
        idle,           // no connection
        waitingForHead, // the request head is not complete yet
        readingBody,    // the head is complete, the body is still coming
        serving,        // the request is being answered or refused
        keptAlive,      // between two requests of a kept-alive connection
        closing         // a finished connection ends (TLS), or drains what its client still sends
    };
    // The state of the thread, one value: set and read only under the handler's lock.
    struct State
    {
        Phase phase = Phase::idle;
        // When the thread began to wait on the client in this phase, in ms of monotonicMs(): for
        // a head, when it took the connection (the first byte, for a later request of a kept-alive
        // connection); for a body, when the body may come; -1 until the thread has taken a
        // connection handed to it. Time that the connection spends queued for the thread is the
        // server's, not the client's.
        qint64 phaseSince = -1;
        // readingBody: the body bytes received so far.
        qint64 bodyBytes = 0;
        // The pool has asked the thread to give its connection up; it decides on its own state.
        bool askedToGiveWay = false;
    };
    State state() const;
    // Whether the connection of a thread in that state may give way to a connection that has
    // shown its request, under the pool's bounds: a head or a body that is slow past its bound, a
    // connection kept alive between requests (when encrypted, once idle past the bound) or one
    // that is closing. The thread decides again on its own, for what the client has sent since.
    static bool givesWay(const State &state, qint64 now, bool encrypted);
    // Whether the thread has a connection, or one on its way to it.
    bool isBusy() const;
    // Hands the thread a connection, provided it is idle.
    bool handOut();
    // The same, without the check.
    void setBusy();
    // Asks the thread to give its connection up when givesWay() holds; false when it does not or
    // the thread has been asked already. The thread answers later, in its own thread.
    bool askToGiveWay(qint64 now);
    bool isEncrypted() const { return m_encrypted; }
    // The whole of one request (line, headers and body) must arrive within this many read
    // time-outs, so a client that sends one byte just before each time-out cannot hold a thread
    // for hours. With the default of 10 s that is one minute, enough for the largest upload on a
    // slow link.
    static constexpr int requestDeadlineFactor = 6;
    // Asks the thread to end and waits up to timeoutMs for it; false when it is still running.
    bool finish(int timeoutMs);
    static qint64 monotonicMs();

signals:
    // The thread has no connection any more.
    void becameIdle();
    // A connection kept alive between requests, idle since idleSince, goes back to the listener,
    // which owns the descriptor now; its next request may already wait in the socket.
    void connectionReturned(tSocketDescriptor socketDescriptor, qint64 idleSince);
    // A finished connection whose sending side is shut: the listener reads and drops what the
    // client still sends until the client closes, and then closes it.
    void connectionLingering(tSocketDescriptor socketDescriptor);

protected:
    void run() override;

public slots:
    void handleConnection(tSocketDescriptor socketDescriptor);

private slots:
    void readTimeout();
    void read();
    void disconnected();
    void giveWay();

private:
    void createSocket(const QSslConfiguration *sslConfiguration);
    void readSettings();
    // A request whose head is complete and whose body is to be read: answers "100 Continue"
    // when the client waits for it, or refuses the request on its head. False when refused.
    bool startBody();
    void serveRequest();
    bool flushWithin(int timeoutMs);
    void refuse(const QByteArray &reply);
    void closeAfterReply();
    // The socket lets its descriptor go to the listener (a second descriptor of the connection),
    // -1 when none is left; the thread is done with the connection.
    tSocketDescriptor releaseDescriptor();
    // The lingering close of a finished connection goes on in the listener.
    void lingerInListener();
    // The thread is done with its connection: ended unanswered, or ended as it stands.
    void dropConnection();
    void endConnection();
    // The read time-out ends at m_readDeadline; disarming only clears the deadline, and a
    // timer that fires without one does nothing.
    void armReadTimer(int timeoutMs);
    void disarmReadTimer();
    void stopReadTimer();
    void enter(Phase phase);
    void reportBody(qint64 bytes);

    // Shared with the pool and the other handlers: read only under HttpRequest::settingsLock().
    QSettings *m_settings;
    int m_readTimeout = 10000;
    int m_maxRequestSize = 16000;
    int m_maxMultiPartSize = 1000000;
    HttpRequestHandler *m_requestHandler;
    QTcpSocket *m_socket = nullptr;
    QTimer m_readTimer;
    QElapsedTimer m_timerClock;
    qint64 m_readDeadline = -1;
    HttpRequest *m_currentRequest = nullptr;
    mutable QMutex m_stateLock;
    State m_state;
    // Released when the thread runs, its event loop's descriptors taken.
    QSemaphore m_started;
    // Started with each request: the whole request must arrive within a bound, not only each piece.
    QElapsedTimer m_requestClock;
    // The current request's body has been let come (or refused).
    bool m_bodyStarted = false;
    // After a refusal or a close the connection only discards what the client still sends.
    bool m_draining = false;
    qint64 m_drainedBytes = 0;
    int m_readDepth = 0;
    bool m_idlePending = false;
    bool m_active = false;
    bool m_encrypted = false;
};
