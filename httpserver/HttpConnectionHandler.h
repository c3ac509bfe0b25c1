#pragma once

#include "HttpConnection.h"

#include <QBuffer>
#include <QMutex>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

class QSslSocket;
class QTcpSocket;
class HttpRequest;
class HttpRequestHandler;

// The native socket descriptor, as wide as a pointer; QTcpServer::incomingConnection() names it
// so. It reaches a handler thread inside the connection's record (HttpConnection).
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
    // sslConfiguration: owned by the pool, null for plain TCP. The thread starts at once and
    // waits for connections.
    HttpConnectionHandler(const HttpServerSettings &settings, HttpRequestHandler *requestHandler,
                          const QSslConfiguration *sslConfiguration = nullptr);
    // Stops the thread, waiting as long as it takes; call finish() first to bound the wait.
    ~HttpConnectionHandler() override;

    // The thread's connection record as it stands, without its request and input, read under the
    // handler's lock (the thread changes it in place, under the same lock). A thread without a connection holds one in the
    // state closed; one handed out holds waitingForThread, without a wait (since -1), until the
    // connection reaches it. *asked: whether the thread has been asked to give way already.
    HttpConnection state(bool *asked = nullptr) const;
    // Whether the thread has a connection, or one on its way to it.
    bool isBusy() const;
    // Hands the thread a connection, provided it is idle; false when the thread was busy.
    bool handOut();
    // Asks the thread to give its connection up when givesWay() holds; false when it does not or
    // the thread has been asked already. The thread answers later, in its own thread.
    bool askToGiveWay(qint64 now);
    bool isEncrypted() const { return m_encrypted; }
    // Asks the thread to end and waits up to timeoutMs for it; false when it is still running.
    bool finish(int timeoutMs);
    static qint64 monotonicMs();

signals:
    // The thread has no connection any more.
    void becameIdle();
    // The connection goes back to the listener, which holds it now: kept alive between requests
    // (waitingForHead; its next request may already wait in the socket), or finished with its
    // sending side shut (lingering: the listener drops what the client still sends until it
    // closes).
    void connectionReturned(HttpConnection connection);

protected:
    void run() override;

public slots:
    void handleConnection(HttpConnection connection);

private slots:
    void readTimeout();
    void read();
    void disconnected();
    void giveWay();

private:
    // Whether the connection, in that state, gives way to a connection that has shown its
    // request while no thread can be had (HttpGiveWay).
    bool givesWay(const HttpConnection &connection, qint64 now) const;
    void createSocket(const QSslConfiguration *sslConfiguration);
    // An encrypted connection's socket becomes the thread's for the connection, and goes back.
    void adoptTls(QSslSocket *socket);
    QSslSocket *releaseTls();
    // A request whose head is complete and whose body is to be read: answers "100 Continue"
    // when the client waits for it, or refuses the request on its head. False when refused.
    bool startBody();
    void serveRequest();
    // Sends what the socket holds, within the bound of silence from now.
    bool flushOutput();
    void refuse(const QByteArray &reply);
    void closeAfterReply();
    // The connection goes back to the listener in that state (with a second descriptor of it);
    // false when no descriptor is left to hand it over with.
    bool returnConnection(HttpConnection::State state, qint64 since);
    // The lingering close of a finished connection goes on in the listener.
    void lingerInListener();
    // The thread's way to its record's close() (HttpConnection::close()), on the thread's socket:
    // a connection that ends orderly waits in closing for its output (for TLS, its close_notify)
    // until that bound of the record, from now; one half-closed drains here until that bound.
    // The record is closed once the socket has ended, at once when it ended here.
    void closeConnection(HttpConnection::Close how, HttpConnection::Bound wait = HttpConnection::Bound::silence);
    // The thread is done with its connection: ended unanswered, or ended as it stands.
    void dropConnection();
    void endConnection();
    // The read time-out ends at m_readDeadline; disarming only clears the deadline, and a
    // timer that fires without one does nothing.
    void armReadTimer(qint64 until);
    // The client is heard of, or waited on, from now: the timer runs to that bound of the record
    // (HttpConnection::deadline()).
    void armBound(HttpConnection::Bound bound);
    void armSilence() { armBound(HttpConnection::Bound::silence); }
    // The record's lastInput is now; returns it.
    qint64 markInput();
    void disarmReadTimer();
    void stopReadTimer();
    // The record moves to that state, with the invariants of the state asserted.
    void enter(HttpConnection::State state);
    // Read by the thread itself, which alone changes it: no lock is taken.
    HttpConnection::State phase() const { return m_connection.state; }
    // Whether bytes wait to be read, the listener's first: one question to the socket a turn.
    bool hasInput() const;
    // Reads on into the current request from what waits, the listener's bytes first.
    void readInput();
    // The record's counts, changed under the lock that the pool reads it under.
    void reportBody(qint64 bytes);
    void beginRequest(qint64 at);
    void reportDrained(qint64 bytes);
    // The record's request, its input, and its flags: changed by the thread alone, under the
    // lock that the pool copies the record under.
    void setRequest(const QSharedPointer<HttpRequest> &request);
    void dropInput();
    void setWriting(bool writing);
    void setEndPending(bool pending);

    const HttpServerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    // The connection's socket: the thread's own plain one, or an encrypted connection's.
    QTcpSocket *m_socket = nullptr;
    QTcpSocket *m_plainSocket = nullptr;
    // The listener's thread, where a socket goes back to.
    QThread *m_home;
    QTimer m_readTimer;
    // In ms of monotonicMs(), the clock of HttpConnection::deadline().
    qint64 m_readDeadline = -1;
    // Reads the record's input (what the listener read of the connection beyond the request it
    // handed over) before the socket; the input is dropped from the record once read.
    QBuffer m_inputReader;
    // The connection's record, changed in place by the thread (under m_stateLock, which the pool
    // reads its outline under): its state, its request and input, and whether a reply is being
    // written or the connection's end waits. What travels back to the listener is its outline.
    HttpConnection m_connection;
    mutable QMutex m_stateLock;
    // The pool has asked the thread to give its connection up; it decides on its own state.
    bool m_askedToGiveWay = false;
    // Handed out, its connection on its way (under m_stateLock): the listener marks the thread
    // taken without touching its record.
    bool m_handedOut = false;
    // Released when the thread runs, its event loop's descriptors taken.
    QSemaphore m_started;
    int m_readDepth = 0;
    // A reply (or a refusal, or "100 Continue") is being written: nothing reads the connection.
    struct Writing
    {
        explicit Writing(HttpConnectionHandler *handler)
            : m_handler(handler), m_outer(handler->m_connection.writing)
        {
            handler->setWriting(true);
        }
        ~Writing() { m_handler->setWriting(m_outer); }
        HttpConnectionHandler *m_handler;
        bool m_outer;
    };
    bool m_active = false;
    bool m_encrypted = false;
};
