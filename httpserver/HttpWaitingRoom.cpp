#include "HttpWaitingRoom.h"

#include "HttpRequest.h"
#include "NativeReadiness.h"
#include "NativeSocket.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace {

const QByteArray g_tooManyConnections =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// How often the waits are held against their bounds.
const int g_sweepMs = 100;

// What one look at a lingering connection drops at most; the rest waits for the next round, so
// that a client that sends without end cannot hold the listener's thread.
const qint64 g_drainPerLook = 4 * 1024 * 1024;

// What one look reads of a connection that has not shown its request.
const int g_readPerLook = 16384;

// A connection shows its request once it has sent the whole head and, where the head announces
// a body, this much of it (or all of a shorter one).
const int g_promptBodyBytes = 1024;

using State = HttpConnection::State;

} // namespace

HttpWaitingRoom::HttpWaitingRoom(const HttpServerSettings &settings, const QSslConfiguration *tls, Clock clock,
                                 QObject *parent)
    : QObject(parent), m_settings(settings), m_tls(tls), m_clock(std::move(clock)),
      m_readiness(new NativeReadiness(this))
{
    if (!m_readiness->isValid())
        qCritical("HttpWaitingRoom: cannot watch connections; each goes to a thread at once");
    connect(m_readiness, &NativeReadiness::ready, this, &HttpWaitingRoom::look);
    m_sweep.setInterval(g_sweepMs);
    connect(&m_sweep, &QTimer::timeout, this, &HttpWaitingRoom::sweep);
}

HttpWaitingRoom::~HttpWaitingRoom()
{
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        if (QSslSocket *socket = it->connection.tls) {
            HttpConnection::close(it->connection);
            // No event loop may run for it any more.
            delete socket;
            continue;
        }
        m_readiness->remove(it.key());
        HttpConnection::close(it.key());
    }
}

HttpWaitingRoom::Order &HttpWaitingRoom::orderOf(State state)
{
    switch (state) {
    case State::waitingForThread:
        return m_shown;
    case State::lingering:
        return m_lingering;
    default:
        return m_silent;
    }
}

void HttpWaitingRoom::place(Entry entry, State state, qint64 at)
{
    entry.connection.state = state;
    entry.connection.since = at;
    entry.key = std::make_pair(at, ++m_sequence);
    HTTP_CONNECTION_ASSERT(entry.connection.holdsInvariants());
    orderOf(state).emplace(entry.key, entry.connection.descriptor);
    m_bodyComing += int(state == State::bodyComing);
    m_entries.insert(entry.connection.descriptor, entry);
}

HttpConnection HttpWaitingRoom::drop(qintptr descriptor, bool closeIt)
{
    const auto it = m_entries.find(descriptor);
    if (it == m_entries.end())
        return HttpConnection();
    const HttpConnection connection = it->connection;
    orderOf(connection.state).erase(it->key);
    m_bodyComing -= int(connection.state == State::bodyComing);
    m_entries.erase(it);
    if (connection.tls) {
        connection.tls->disconnect(this);
        if (closeIt)
            HttpConnection::close(connection);
        return connection;
    }
    m_readiness->remove(descriptor);
    if (closeIt)
        HttpConnection::close(descriptor);
    return connection;
}

void HttpWaitingRoom::admit(HttpConnection connection)
{
    if (int(m_silent.size() + m_shown.size()) >= m_settings.bounds.newcomersWaiting) {
        // A flood of silent connections never keeps out a client that has sent its request.
        if (makeRoom(1, HttpGiveWay::Shortage::places) == 0) {
            refuse(connection);
            return;
        }
    }
    if (m_tls) {
        // New ones start their handshake; kept-alive ones come back with their sessions.
        if (!connection.tls && !startEncryption(connection))
            return;
        Entry entry;
        entry.connection = connection;
        place(entry, connection.tls->isEncrypted() ? State::waitingForHead : State::handshaking, connection.since);
        watchTls(connection.descriptor, connection.tls);
        // What the thread left in the socket, or what has come since, is not announced again.
        if (connection.tls->bytesAvailable() > 0)
            look(connection.descriptor);
        updateSweep();
        return;
    }
    Entry entry;
    entry.connection = connection;
    if (!m_readiness->add(connection.descriptor)) {
        // Not watched, it could never show its request here: a thread reads it as it comes.
        place(entry, State::waitingForThread, m_clock());
        emit requestShown();
    } else {
        place(entry, State::waitingForHead, connection.since);
        look(connection.descriptor);
    }
    updateSweep();
}

bool HttpWaitingRoom::startEncryption(HttpConnection &connection)
{
    auto *socket = new QSslSocket();
    socket->setSslConfiguration(*m_tls);
    if (!socket->setSocketDescriptor(connection.descriptor)) {
        qCritical("HttpWaitingRoom: cannot initialize socket: %s", socket->errorString().toLocal8Bit().constData());
        delete socket;
        HttpConnection::close(connection.descriptor);
        return false;
    }
    // Replies go out as a header block and body pieces; waiting for the client's
    // acknowledgement of one before sending the next would cost up to 40 ms per request.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    qDebug("HttpWaitingRoom: Starting encryption");
    socket->startServerEncryption();
    connection.tls = socket;
    return true;
}

void HttpWaitingRoom::watchTls(qintptr descriptor, QSslSocket *socket)
{
    // Every step of the handshake and every record of the head comes as one of these; a failed
    // handshake or a client that has gone ends in a closed socket.
    connect(socket, &QSslSocket::encrypted, this, [this, descriptor]() { look(descriptor); });
    connect(socket, &QSslSocket::readyRead, this, [this, descriptor]() { look(descriptor); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, descriptor]() { look(descriptor); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, descriptor]() { look(descriptor); });
}

void HttpWaitingRoom::linger(HttpConnection connection)
{
    if (!m_readiness->add(connection.descriptor)) {
        HttpConnection::close(connection.descriptor);
        return;
    }
    Entry entry;
    entry.connection = connection;
    entry.connection.request.reset();
    entry.connection.input.clear();
    entry.connection.lastInput = m_clock();
    place(entry, State::lingering, entry.connection.lastInput);
    // What came before the close was handed over may be waiting already.
    look(connection.descriptor);
    updateSweep();
}

void HttpWaitingRoom::refuse(HttpConnection connection)
{
    if (connection.tls) {
        // Only the descriptor lingers: a second one keeps the connection once the socket goes.
        const qintptr descriptor = NativeSocket::duplicate(connection.descriptor);
        HttpConnection::close(connection);
        connection.tls = nullptr;
        connection.descriptor = descriptor;
        if (descriptor < 0) {
            emit refused();
            return;
        }
    }
    emit refused();
    // A plain reply inside TLS would be garbage to the client: an encrypted connection is
    // closed without a word. The reply is short enough for the socket to take at once.
    if (!m_tls)
        NativeSocket::sendNow(connection.descriptor, g_tooManyConnections);
    if (!NativeSocket::shutdownWrite(connection.descriptor)) {
        HttpConnection::close(connection.descriptor);
        return;
    }
    linger(connection);
}

void HttpWaitingRoom::refuseSilent(qintptr descriptor)
{
    const HttpConnection connection = drop(descriptor, false);
    if (connection.requestsServed == 0) {
        emit refused();
        if (!m_tls)
            NativeSocket::sendNow(descriptor, g_tooManyConnections);
    }
    HttpConnection::close(connection);
}

HttpConnection HttpWaitingRoom::takeShown()
{
    if (m_shown.empty())
        return HttpConnection();
    const HttpConnection connection = drop(m_shown.begin()->second, false);
    updateSweep();
    return connection;
}

int HttpWaitingRoom::shownCount() const { return int(m_shown.size()); }

int HttpWaitingRoom::count() const { return m_entries.size(); }

int HttpWaitingRoom::makeRoom(int wanted, HttpGiveWay::Shortage shortage)
{
    int freed = 0;
    const qint64 now = m_clock();
    // Each list is ordered by the start of the wait, the order in which its connections give way;
    // the silent ones go before the lingering ones.
    const auto gives = [&](const Order &order) {
        return !order.empty()
               && HttpGiveWay::place(m_entries.constFind(order.begin()->second)->connection, shortage, now, m_settings)
                      .gives();
    };
    while (freed < wanted && gives(m_silent)) {
        refuseSilent(m_silent.begin()->second);
        ++freed;
    }
    while (freed < wanted && gives(m_lingering)) {
        drop(m_lingering.begin()->second);
        ++freed;
    }
    updateSweep();
    return freed;
}

bool HttpWaitingRoom::readHead(HttpConnection &connection, bool *more)
{
    *more = false;
    m_scratch.resize(0);
    bool open = true;
    if (QSslSocket *socket = connection.tls) {
        open = socket->state() == QAbstractSocket::ConnectedState;
        if (!socket->isEncrypted())
            return open;
        if (connection.state == State::handshaking) {
            connection.state = State::waitingForHead;
            HTTP_CONNECTION_ASSERT(connection.holdsInvariants());
        }
        m_scratch.resize(int(qMin<qint64>(g_readPerLook, socket->bytesAvailable())));
        m_scratch.resize(int(qMax<qint64>(0, socket->read(m_scratch.data(), m_scratch.size()))));
        *more = socket->bytesAvailable() > 0;
    } else {
        open = NativeSocket::receive(connection.descriptor, &m_scratch, g_readPerLook);
        // The system reports new bytes once: what one read left behind is read by the next look.
        *more = m_scratch.size() == g_readPerLook;
    }
    if (m_scratch.isEmpty())
        return open;
    connection.input.append(m_scratch.constData(), m_scratch.size());
    connection.lastInput = m_clock();
    if (!connection.request) {
        connection.request.reset(new HttpRequest(m_settings.maxRequestSize, m_settings.maxMultiPartSize));
        connection.request->setEncrypted(m_tls != nullptr);
    }
    if (connection.state == State::waitingForHead) {
        // Only the new bytes are parsed: the request keeps what it has read of the head.
        m_reader.setData(connection.input);
        m_reader.open(QIODevice::ReadOnly);
        connection.request->readHead(&m_reader);
        connection.input = m_reader.atEnd() ? QByteArray() : m_reader.readAll();
        m_reader.close();
        m_reader.setData(QByteArray());
    }
    switch (connection.request->start(connection.input.size(), g_promptBodyBytes)) {
    case HttpRequest::Start::shown:
        connection.state = State::waitingForThread;
        break;
    case HttpRequest::Start::bodyComing:
        connection.state = State::bodyComing;
        break;
    case HttpRequest::Start::incomplete:
        break;
    }
    // A client that has closed its side after its request is still answered.
    return open || connection.state == State::waitingForThread;
}

void HttpWaitingRoom::look(qintptr descriptor)
{
    // Descriptors that are no longer here (closed, or handed on) may still be reported once.
    const auto it = m_entries.find(descriptor);
    if (it == m_entries.end())
        return;
    if (it->connection.state == State::lingering) {
        lookAtLingering(descriptor, *it);
        return;
    }
    if (!HttpConnection::awaitsRequest(it->connection.state))
        return;
    HttpConnection connection = it->connection;
    bool more = false;
    if (!readHead(connection, &more)) {
        // The client has given up, or its handshake failed.
        drop(descriptor);
        return;
    }
    // Each look reads a bounded share, so that one client cannot hold the listener's thread.
    if (more && connection.state != State::waitingForThread)
        QMetaObject::invokeMethod(this, [this, descriptor]() { look(descriptor); }, Qt::QueuedConnection);
    // The end of a handshake keeps the connection's place: the head's wait began with it.
    const bool sameWait = connection.state == it->connection.state
                          || (connection.state == State::waitingForHead && it->connection.state == State::handshaking);
    if (sameWait) {
        it->connection = connection;
        return;
    }
    Entry entry = *it;
    drop(descriptor, false);
    entry.connection = connection;
    if (connection.state == State::bodyComing) {
        // It keeps its place: its wait began with its head.
        if (connection.tls)
            watchTls(descriptor, connection.tls);
        else
            m_readiness->add(descriptor);
        place(entry, State::bodyComing, entry.key.first);
        return;
    }
    // Nothing more needs to be seen of it until a thread takes it.
    place(entry, State::waitingForThread, m_clock());
    if (connection.tls) {
        // A TLS socket announces what it decrypts from inside its own work, which must be over
        // before the socket moves to a thread.
        QMetaObject::invokeMethod(this, &HttpWaitingRoom::requestShown, Qt::QueuedConnection);
        return;
    }
    emit requestShown();
}

void HttpWaitingRoom::lookAtLingering(qintptr descriptor, Entry &entry)
{
    const qint64 before = entry.drained;
    const bool open = NativeSocket::discardInput(descriptor, &entry.drained, g_drainPerLook);
    if (!open) {
        drop(descriptor);
        return;
    }
    if (entry.drained != before)
        entry.connection.lastInput = m_clock();
    // More may wait than one look drops; the next round of the event loop goes on.
    if (entry.drained - before >= g_drainPerLook)
        QMetaObject::invokeMethod(this, [this, descriptor]() { look(descriptor); }, Qt::QueuedConnection);
}

void HttpWaitingRoom::sweep()
{
    const qint64 now = m_clock();
    // No request head within the read time-out, or a body that pauses that long or outlasts the
    // request's deadline: closed without a reply, as a thread would.
    QVector<qintptr> ended;
    for (const auto &silent : m_silent) {
        const Entry &entry = m_entries[silent.second];
        if (entry.connection.deadline(m_settings) <= now)
            ended << silent.second;
        // Ordered by the start of their waits, those waiting for a head end in that order.
        else if (m_bodyComing == 0)
            break;
    }
    // No thread within the wait: refused.
    while (!m_shown.empty() && m_entries[m_shown.begin()->second].connection.deadline(m_settings) <= now)
        refuse(drop(m_shown.begin()->second, false));
    for (const auto &lingering : m_lingering) {
        if (m_entries[lingering.second].connection.deadline(m_settings) <= now)
            ended << lingering.second;
    }
    for (const qintptr descriptor : qAsConst(ended))
        drop(descriptor);
    updateSweep();
}

void HttpWaitingRoom::updateSweep()
{
    if (m_entries.isEmpty())
        m_sweep.stop();
    else if (!m_sweep.isActive())
        m_sweep.start();
}
