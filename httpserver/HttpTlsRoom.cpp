#include "HttpTlsRoom.h"

#include "HttpRequest.h"
#include "HttpTlsHold.h"

#include <QAtomicInt>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// How often the waits are held against their deadlines.
const int g_sweepMs = 100;

// What one look reads of a connection's decrypted bytes.
const int g_readPerLook = 16384;

QAtomicInt g_socketsAlive;

using State = HttpConnection::State;

} // namespace

HttpTlsRoom::HttpTlsRoom(const HttpServerSettings &settings, const QSslConfiguration &tls, Clock clock,
                         QThread *home)
    : QObject(), m_settings(settings), m_tls(&tls), m_clock(std::move(clock)), m_home(home)
{
    qRegisterMetaType<HttpConnection>("HttpConnection");
    m_thread.setObjectName(QStringLiteral("HttpTlsRoom"));
    m_sweep = new QTimer(this);
    m_sweep->setInterval(g_sweepMs);
    connect(m_sweep, &QTimer::timeout, this, &HttpTlsRoom::sweep);
    moveToThread(&m_thread);
    m_reader.moveToThread(&m_thread);
    m_thread.start();
}

HttpTlsRoom::~HttpTlsRoom()
{
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(this, [this]() { closeAll(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
}

int HttpTlsRoom::socketsAlive() { return g_socketsAlive.loadAcquire(); }

void HttpTlsRoom::take(const HttpConnection &connection)
{
    QMetaObject::invokeMethod(this, [this, connection]() { takeHere(connection); }, Qt::QueuedConnection);
}

void HttpTlsRoom::end(quint64 id)
{
    QMetaObject::invokeMethod(this, [this, id]() { endHere(id); }, Qt::QueuedConnection);
}

void HttpTlsRoom::takeHere(HttpConnection connection)
{
    if (!connection.tls) {
        auto *socket = new QSslSocket();
        g_socketsAlive.ref();
        connect(socket, &QObject::destroyed, []() { g_socketsAlive.deref(); });
        socket->setSslConfiguration(*m_tls);
        if (!socket->setSocketDescriptor(connection.descriptor)) {
            qCritical("HttpTlsRoom: cannot initialize socket: %s", socket->errorString().toLocal8Bit().constData());
            delete socket;
            connection.close(HttpConnection::Close::now);
            emit gone(connection);
            return;
        }
        // Replies go out as a header block and body pieces; waiting for the client's
        // acknowledgement of one before sending the next would cost up to 40 ms per request.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        qDebug("HttpTlsRoom: Starting encryption");
        socket->startServerEncryption();
        connection.encrypt(socket);
    }
    // Read by nobody while it waits for a thread, the socket would take in whatever the client
    // sends; bounded, it leaves the rest to the system, whose full buffer slows the client.
    connection.tls->setReadBufferSize(socketReadBuffer);
    // Known by its id: the socket closes its descriptor itself once the client has gone, and
    // the number may be a new connection's before the room hears of it.
    const quint64 id = connection.id;
    m_held.insert(id, connection);
    // Every step of the handshake and every record of the head comes as one of these; a failed
    // handshake or a client that has gone ends in a closed socket.
    QSslSocket *socket = connection.tls;
    connect(socket, &QSslSocket::encrypted, this, [this, id]() { look(id); });
    connect(socket, &QSslSocket::readyRead, this, [this, id]() { look(id); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, id]() { look(id); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, id]() { look(id); });
    if (!m_sweep->isActive())
        m_sweep->start();
    // What has come before the signals were connected (the next request of a kept-alive one,
    // the rest of a ClientHello) is not announced again.
    look(id);
}

void HttpTlsRoom::endHere(quint64 id)
{
    if (m_held.contains(id))
        close(id);
}

void HttpTlsRoom::close(quint64 id)
{
    HttpConnection connection = m_held.take(id);
    if (!connection.tls)
        return;
    connection.close(HttpConnection::Close::now);
    emit gone(connection);
    if (m_held.isEmpty())
        m_sweep->stop();
}

bool HttpTlsRoom::readHead(HttpConnection &connection, bool *more)
{
    *more = false;
    QSslSocket *socket = connection.tls;
    const bool open = socket->state() == QAbstractSocket::ConnectedState;
    if (!socket->isEncrypted())
        return open;
    // The head's wait began with the connection: it keeps its place.
    if (connection.state == State::handshaking)
        connection.enter(State::waitingForHead, connection.since);
    m_scratch.resize(int(qMin<qint64>(g_readPerLook, socket->bytesAvailable())));
    m_scratch.resize(int(qMax<qint64>(0, socket->read(m_scratch.data(), m_scratch.size()))));
    *more = socket->bytesAvailable() > 0;
    const State next = connection.takeIn(m_scratch, true, m_clock(), m_settings, m_reader);
    // A body's wait began with its head, as the head's with the connection; the wait for a
    // thread begins where the waiting room takes the connection back.
    if (next != connection.state)
        connection.enter(next, connection.since);
    // A TLS socket that is no longer connected has closed its descriptor, whose number may be a
    // new connection's by now, and can carry no reply: its request is not shown. One whose client
    // closes behind its request is held (HttpTlsHold) before it sees that close.
    return open;
}

void HttpTlsRoom::look(quint64 id)
{
    const auto it = m_held.find(id);
    if (it == m_held.end())
        return;
    HttpConnection connection = *it;
    bool more = false;
    if (!readHead(connection, &more)) {
        // The client has given up, or its handshake failed.
        close(id);
        return;
    }
    if (connection.state != State::waitingForThread) {
        *it = connection;
        // Each look reads a bounded share, so that one client cannot hold the others up.
        if (more)
            QMetaObject::invokeMethod(this, [this, id]() { look(id); }, Qt::QueuedConnection);
        return;
    }
    m_held.erase(it);
    connection.tls->disconnect(this);
    // Nothing more is read until its reply is written: a close that the client sent behind
    // its request would end the socket, and the reply with it.
    HttpTlsHold::hold(connection.tls);
    if (m_held.isEmpty())
        m_sweep->stop();
    // A TLS socket announces what it decrypts from inside its own work, which must be over
    // before the socket moves to another thread.
    QMetaObject::invokeMethod(this, [this, connection]() {
        connection.tls->moveToThread(m_home);
        emit shown(connection);
    }, Qt::QueuedConnection);
}

void HttpTlsRoom::sweep()
{
    const qint64 now = m_clock();
    // No head within the read time-out (the handshake included), or a body that pauses that
    // long or outlasts the request's deadline: closed without a reply, as a thread would.
    QVector<quint64> ended;
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it) {
        if (it->deadline(m_settings) <= now)
            ended << it.key();
    }
    for (const quint64 id : qAsConst(ended))
        close(id);
}

void HttpTlsRoom::closeAll()
{
    m_sweep->stop();
    const QList<quint64> held = m_held.keys();
    for (const quint64 id : held) {
        HttpConnection connection = m_held.take(id);
        QSslSocket *socket = connection.tls;
        connection.close(HttpConnection::Close::now);
        // No event loop runs for it any more.
        delete socket;
    }
}
