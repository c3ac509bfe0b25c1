#include "HttpListener.h"

#include "HttpConnectionHandlerPool.h"
#include "HttpGiveWay.h"
#include "HttpRequestHandler.h"
#include "HttpTlsConfiguration.h"
#include "HttpWaitingRoom.h"
#include "NativeDescriptors.h"
#include "NativeSocket.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QSocketNotifier>
#include <QSslSocket>

namespace {

// After a failed accept with nothing to free (every connection held is being served), the pause
// before the next try, when connections have ended and their descriptors are free.
const int g_acceptRetryMs = 100;

// A round accepts until the system's queue is empty, so that a flood of connections does not fill
// it and drop the handshakes of honest clients; one that takes longer than this leaves the rest
// for the next round of the event loop, so that the program's timers still run.
const int g_acceptRoundMs = 20;

// The system's queue of connections that the program has not accepted yet. Qt asks for 50, which
// a burst of clients overflows: the system then drops their handshakes, and each waits seconds
// for its retry. Linux takes at most net.core.somaxconn.
const int g_listenBacklog = 4096;

const int g_descriptorsKeptFree = NativeDescriptors::Reserve::keptFreeByWaiting;
// How long a count of the open descriptors stands for the next connections: the count reads a
// folder of the system, which costs the more the more connections are open. Far from the limit,
// only what the room holds is added up, and a count now and then takes in the rest of the
// process; nearer to it, and when descriptors are short, they are counted more often.
const int g_descriptorCountLongMs = 10000;
const int g_descriptorsCountedBelow = 4096;
const int g_descriptorCountMs = 100;
const int g_recountMs = 10;
const int g_acceptFloor = NativeDescriptors::Reserve::acceptFloor;

// While connections that have shown their requests wait for threads, how often the busy threads
// are looked at again: slow ones pass their bounds as time goes by.
const int g_seatRetryMs = 10;

} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent,
                           const HttpServerSettings::Bounds &bounds)
    : QTcpServer(parent), m_settings(settings), m_bounds(bounds), m_requestHandler(requestHandler),
      m_refusals(QtDebugMsg, QStringLiteral("HttpListener: Too many incoming connections"),
                 QStringLiteral("HttpListener: Too many incoming connections, %1 more refused in the last %2 ms")),
      m_acceptFailures(QtWarningMsg, QStringLiteral("HttpListener: cannot accept a connection: no descriptor left"),
                       QStringLiteral("HttpListener: cannot accept a connection: no descriptor left, "
                                      "%1 more times in the last %2 ms"))
{
    qRegisterMetaType<HttpConnection>("HttpConnection");
    // Every connection, its thread and its uploads take descriptors: the soft limit (often
    // 1024) is raised to the hard one once, before the first connection.
    static const bool raised = NativeDescriptors::raiseLimit();
    if (!raised)
        qWarning("HttpListener: cannot raise the limit of open files");
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(g_acceptRetryMs);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this]() {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
    m_seatRetry.setInterval(g_seatRetryMs);
    connect(&m_seatRetry, &QTimer::timeout, this, &HttpListener::seat);
    listen();
}

HttpListener::~HttpListener()
{
    close();
    qDebug("HttpListener: destroyed");
}

void HttpListener::listen()
{
    if (!m_pool) {
        // The pool, the room, the threads and the request gate keep the settings of the
        // listen() that made them, and a later listen() binds what they judge requests by: read
        // again, a host changed in the file meanwhile would be bound while the gate checked
        // the Host against the old one.
        m_config = HttpServerSettings::read(*m_settings, m_bounds);
        m_requestHandler->listenerStarted(m_config);
        m_tls = new HttpTlsConfiguration(m_config);
        m_pool = new HttpConnectionHandlerPool(m_config, m_requestHandler, m_tls->configuration());
        connect(m_pool, &HttpConnectionHandlerPool::handlerIdle, this, &HttpListener::seat);
        connect(m_pool, &HttpConnectionHandlerPool::connectionReturned, this, &HttpListener::connectionReturned);
        m_room = new HttpWaitingRoom(m_config, m_tls->configuration(), &HttpConnectionHandler::monotonicMs, this);
        connect(m_room, &HttpWaitingRoom::requestShown, this, &HttpListener::seat);
        connect(m_room, &HttpWaitingRoom::refused, &m_refusals, &RateLimitedLog::report);
    }
    const QString host = m_config.host;
    const int port = m_config.port;
    // A port meant for TLS never answers in plain text: passwords would cross the network in
    // clear. It stays closed until the files are put right and the program starts again.
    m_tlsError = m_tls->error();
    if (!m_tlsError.isEmpty()) {
        qCritical("HttpListener: Cannot listen on port %i: %s", port, qPrintable(m_tlsError));
        return;
    }
    // "::" is every address, as an empty host is: IPv4 clients too (Qt would bind IPv6 only).
    const QHostAddress parsed(host);
    const QHostAddress address = host.isEmpty() || parsed == QHostAddress(QHostAddress::AnyIPv6)
                                     ? QHostAddress(QHostAddress::Any)
                                     : parsed;
    QTcpServer::listen(address, static_cast<quint16>(port & 0xFFFF));
    if (isListening()) {
        if (!NativeSocket::setListenBacklog(socketDescriptor(), g_listenBacklog))
            qWarning("HttpListener: cannot lengthen the queue of incoming connections");
        // The listener accepts by itself: Qt's loop tells no failure apart, and one for want of
        // descriptors would be tried again at every round of the event loop, for ever.
        pauseAccepting();
        delete m_acceptNotifier;
        m_acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
        connect(m_acceptNotifier, &QSocketNotifier::activated, this, &HttpListener::acceptConnections);
        qDebug("HttpListener: Listening on port %i", port);
    } else
        qCritical("HttpListener: Cannot bind on port %i: %s", port, errorString().toLocal8Bit().constData());
}

void HttpListener::closePort()
{
    // The notifier watches the listening descriptor, whose number the system gives out again
    // once it is closed.
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    m_acceptRetry.stop();
    QTcpServer::close();
}

void HttpListener::close()
{
    closePort();
    m_seatRetry.stop();
    // The waiting connections first: connections that threads hand back while they end are
    // then closed at once (connectionReturned).
    delete m_room;
    m_room = nullptr;
    qDebug("HttpListener: closed");
    delete m_pool;
    m_pool = nullptr;
    delete m_tls;
    m_tls = nullptr;
}

void HttpListener::acceptConnections()
{
    QElapsedTimer round;
    round.start();
    while (m_acceptNotifier && round.elapsed() < g_acceptRoundMs) {
        if (!keepDescriptorsFree()) {
            // The connections queued in the system wait there until some here have gone.
            m_acceptFailures.report();
            m_acceptNotifier->setEnabled(false);
            m_acceptRetry.start();
            return;
        }
        tSocketDescriptor descriptor = -1;
        switch (NativeSocket::accept(socketDescriptor(), &descriptor)) {
        case NativeSocket::Accepted::connection:
            incomingConnection(descriptor);
            break;
        case NativeSocket::Accepted::none:
            return;
        case NativeSocket::Accepted::failed:
            // That client is gone; the next one may be fine.
            break;
        case NativeSocket::Accepted::outOfDescriptors:
            m_acceptFailures.report();
            // Connections that wait without having sent a request make room for those queued
            // behind them, among whom an honest client is.
            if (m_room && m_room->makeRoom(g_descriptorsKeptFree, HttpGiveWay::Shortage::noDescriptor) > 0) {
                m_freeMeasuredAt = -1;
                break;
            }
            m_acceptNotifier->setEnabled(false);
            m_acceptRetry.start();
            return;
        }
    }
}

bool HttpListener::keepDescriptorsFree()
{
    const qint64 limit = NativeDescriptors::softLimit();
    if (limit < 0 || !m_room)
        return true;
    const qint64 now = HttpConnectionHandler::monotonicMs();
    // Between two counts, the room's own connections are what changes here.
    qint64 free = m_freeMeasured - (m_room->count() - m_roomMeasured);
    const qint64 age = now - m_freeMeasuredAt;
    const bool stale = m_freeMeasuredAt < 0 || age >= g_descriptorCountLongMs
                       || (age >= g_descriptorCountMs && free < g_descriptorsCountedBelow)
                       || (age >= g_recountMs && free < g_descriptorsKeptFree);
    if (stale) {
        const qint64 open = NativeDescriptors::openCount();
        m_freeMeasured = open < 0 ? 0 : limit - open;
        m_roomMeasured = m_room->count();
        m_freeMeasuredAt = now;
        free = m_freeMeasured;
    }
    // Short of descriptors, the connections that have sent nothing past the bound of a head make
    // room; with none left to accept the next one, those that have sent nothing for a moment do.
    if (free < g_descriptorsKeptFree)
        free += m_room->makeRoom(int(g_descriptorsKeptFree - free), HttpGiveWay::Shortage::descriptors);
    if (free < g_acceptFloor)
        free += m_room->makeRoom(int(g_descriptorsKeptFree - free), HttpGiveWay::Shortage::noDescriptor);
    return free >= g_acceptFloor;
}

void HttpListener::incomingConnection(tSocketDescriptor socketDescriptor)
{
    // Accepting stops before the room goes (closePort), so only a caller from outside meets none.
    if (!m_room) {
        HttpConnection::accepted(socketDescriptor, 0).close(HttpConnection::Close::now);
        return;
    }
    const HttpConnection connection =
        HttpConnection::accepted(socketDescriptor, HttpConnectionHandler::monotonicMs());
    if (m_pool->maxThreads() <= 0) {
        m_room->refuse(connection);
        return;
    }
    // Looked at at once: a client that has sent its request with the handshake is seated now.
    m_room->admit(connection);
}

void HttpListener::seat()
{
    if (!m_room)
        return;
    while (m_room->shownCount() > 0) {
        HttpConnectionHandler *handler = m_pool->getConnectionHandler();
        // A thread that cannot start for want of descriptors gets them from the connections
        // that matter least.
        if (!handler && m_pool->descriptorsShort()
            && m_room->makeRoom(g_descriptorsKeptFree, HttpGiveWay::Shortage::descriptors) > 0)
            handler = m_pool->getConnectionHandler();
        if (!handler)
            break;
        handOver(handler, m_room->takeShown());
    }
    const int waiting = m_room->shownCount();
    if (waiting == 0) {
        m_seatRetry.stop();
        return;
    }
    m_pool->askToGiveWay(waiting);
    if (!m_seatRetry.isActive())
        m_seatRetry.start();
}

void HttpListener::handOver(HttpConnectionHandler *handler, const HttpConnection &connection)
{
    // The TLS session goes with its socket, which only its own thread may move.
    if (connection.tls)
        connection.tls->moveToThread(handler);
    // The handler lives in its own thread: the connection travels through its event loop.
    connect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
    emit handleConnection(connection);
    disconnect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
}

void HttpListener::connectionReturned(HttpConnection connection)
{
    if (!m_room)
        connection.close(HttpConnection::Close::now);
    else if (connection.state == HttpConnection::State::lingering)
        m_room->linger(connection);
    else
        m_room->admit(connection);
}
