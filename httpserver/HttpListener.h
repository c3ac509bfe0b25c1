#pragma once

#include "HttpConnectionHandler.h"
#include "HttpServerSettings.h"
#include "RateLimitedLog.h"

#include <QTcpServer>
#include <QTimer>

class QSettings;
class QSocketNotifier;
class HttpConnectionHandlerPool;
class HttpTlsConfiguration;
class HttpRequestHandler;
class HttpWaitingRoom;

// The front door of the HTTP server: binds the port of the "listener" settings, accepts every
// connection and keeps it, without a thread, until it has shown its request; then hands it to a
// pooled handler thread. Connections that a thread holds without work for it (kept alive between
// requests, closing) come back here when others wait. A connection that has shown its request
// and finds no thread within the pool's bound gets a fixed 503 reply. Callers test the outcome of
// binding with isListening().
class HttpListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    // settings: positioned in the group "listener", not owned, read by the listen() that makes
    // the pool (the first, and the first after close()); bounds:
    // the server's timing (HttpServerSettings); requestHandler: not owned. Binds at once.
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr,
                 const HttpServerSettings::Bounds &bounds = HttpServerSettings::Bounds());
    ~HttpListener() override;

    // Creates the pool, with the settings read now, if there is none, and binds the host and
    // port of those settings.
    void listen();
    // Stops listening, closes the connections that wait and stops every handler thread.
    void close();
    // Frees the port and takes no new connection; the connections under way, those that wait
    // and the threads stay. listen() binds again.
    void closePort();
    // Why the last listen() left the port closed although it may be free: the TLS key or
    // certificate that cannot be used, named. Empty when the files were usable or not set.
    QString tlsError() const { return m_tlsError; }

protected:
    void incomingConnection(tSocketDescriptor socketDescriptor) override;

signals:
    void handleConnection(HttpConnection connection);

private:
    void acceptConnections();
    // Gives threads to the connections that have shown their requests, and asks busy threads
    // to give way while some still wait.
    void seat();
    void handOver(HttpConnectionHandler *handler, const HttpConnection &connection);
    void connectionReturned(HttpConnection connection);
    // Before one more connection is accepted: the descriptors of the process stay enough for
    // what cannot do without one (a new thread, an upload, the database); the waiting connection
    // that matters least makes room. False when none can: the next one waits in the system's
    // queue meanwhile.
    bool keepDescriptorsFree();

    QSettings *m_settings;
    const HttpServerSettings::Bounds m_bounds;
    // As read by the listen() that made the pool; what the room, the pool, the threads and the
    // request gate were given, and what every listen() binds.
    HttpServerSettings m_config;
    HttpRequestHandler *m_requestHandler;
    HttpConnectionHandlerPool *m_pool = nullptr;
    // Read with the settings of the listen() that made the pool.
    HttpTlsConfiguration *m_tls = nullptr;
    HttpWaitingRoom *m_room = nullptr;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_acceptRetry;
    QTimer m_seatRetry;
    // The free descriptors as last counted, and the room's connections then.
    qint64 m_freeMeasured = 0;
    qint64 m_roomMeasured = 0;
    qint64 m_freeMeasuredAt = -1;
    RateLimitedLog m_refusals;
    RateLimitedLog m_acceptFailures;
    QString m_tlsError;
};
