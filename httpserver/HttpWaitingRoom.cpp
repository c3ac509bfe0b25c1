#include "HttpWaitingRoom.h"

#include "HttpRequest.h"
#include "HttpTlsRoom.h"
#include "NativeReadiness.h"
#include "NativeSocket.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>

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
    if (m_tls) {
        m_tlsRoom = new HttpTlsRoom(m_settings, *m_tls, m_clock, thread());
        connect(m_tlsRoom, &HttpTlsRoom::shown, this, &HttpWaitingRoom::tlsShown);
        connect(m_tlsRoom, &HttpTlsRoom::gone, this, &HttpWaitingRoom::tlsGone);
    }
}

HttpWaitingRoom::~HttpWaitingRoom()
{
    // Those in the TLS room are closed there, before its thread ends.
    delete m_tlsRoom;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        QSslSocket *socket = it->connection.tls;
        if (!socket)
            m_readiness->remove(it.key());
        it->connection.close(HttpConnection::Close::now);
        // No event loop may run for it any more.
        delete socket;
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
    entry.connection.enter(state, at);
    entry.key = std::make_pair(at, ++m_sequence);
    orderOf(state).emplace(entry.key, entry.connection.descriptor);
    m_bodyComing += int(state == State::bodyComing);
    m_entries.insert(entry.connection.descriptor, entry);
}

HttpConnection HttpWaitingRoom::drop(qintptr descriptor, bool closeIt)
{
    const auto it = m_entries.find(descriptor);
    if (it == m_entries.end())
        return HttpConnection();
    HttpConnection connection = it->connection;
    orderOf(connection.state).erase(it->key);
    m_bodyComing -= int(connection.state == State::bodyComing);
    m_entries.erase(it);
    if (connection.tls)
        connection.tls->disconnect(this);
    else
        m_readiness->remove(descriptor);
    if (closeIt)
        connection.close(HttpConnection::Close::now);
    return connection;
}

void HttpWaitingRoom::admit(HttpConnection connection)
{
    if (int(m_silent.size() + m_inTlsRoom.size() + m_shown.size()) >= m_settings.bounds.newcomersWaiting) {
        // A flood of silent connections never keeps out a client that has sent its request.
        if (makeRoom(1, HttpGiveWay::Shortage::places) == 0) {
            // One kept alive between requests is closed: a refusal would pass for the reply to
            // the request it sends next.
            if (connection.requestsServed > 0) {
                connection.close(HttpConnection::Close::now);
                return;
            }
            refuse(connection);
            return;
        }
    }
    connection.id = ++m_lastId;
    Entry entry;
    entry.connection = connection;
    if (connection.tls) {
        // Kept alive, back with its session: the TLS room reads its next head.
        connection.tls->moveToThread(m_tlsRoom->thread());
        toTlsRoom(entry, State::waitingForHead);
        updateSweep();
        return;
    }
    const State waiting = m_tls ? State::handshaking : State::waitingForHead;
    if (!m_readiness->add(connection.descriptor)) {
        if (m_tlsRoom) {
            // Not watched, its first byte could not be seen here: the TLS room waits for it.
            toTlsRoom(entry, waiting);
        } else {
            // Not watched, it could never show its request here: a thread reads it as it comes.
            place(entry, State::waitingForThread, m_clock());
            emit requestShown();
        }
    } else {
        place(entry, waiting, connection.since);
        look(connection.descriptor);
    }
    updateSweep();
}

void HttpWaitingRoom::toTlsRoom(Entry entry, State state)
{
    // It is not in m_entries (look() has dropped one whose first byte came), and nothing here
    // looks it up by its number: a kept-alive one's socket closes its descriptor itself once the
    // client has gone, and the number may be a new connection's by now.
    // Its wait goes on: it keeps its place.
    HttpConnection &connection = entry.connection;
    connection.enter(state, connection.since);
    TlsPlace place;
    place.key = std::make_pair(connection.since, ++m_sequence);
    place.servedBefore = connection.requestsServed > 0;
    m_inTlsRoom.emplace(place.key, connection.id);
    m_tlsPlaces.insert(connection.id, place);
    m_tlsRoom->take(connection);
}

void HttpWaitingRoom::refuseInTlsRoom()
{
    const quint64 id = m_inTlsRoom.begin()->second;
    m_inTlsRoom.erase(m_inTlsRoom.begin());
    if (!m_tlsPlaces.take(id).servedBefore)
        emit refused();
    m_tlsRoom->end(id);
}

void HttpWaitingRoom::tlsShown(HttpConnection connection)
{
    const auto it = m_tlsPlaces.constFind(connection.id);
    if (it == m_tlsPlaces.constEnd()) {
        // Its place was given up meanwhile (room made): its socket is this thread's now.
        connection.close(HttpConnection::Close::now);
        return;
    }
    m_inTlsRoom.erase(it->key);
    m_tlsPlaces.erase(it);
    Entry entry;
    entry.connection = connection;
    place(entry, State::waitingForThread, m_clock());
    updateSweep();
    emit requestShown();
}

void HttpWaitingRoom::tlsGone(const HttpConnection &connection)
{
    const auto it = m_tlsPlaces.constFind(connection.id);
    if (it != m_tlsPlaces.constEnd()) {
        m_inTlsRoom.erase(it->key);
        m_tlsPlaces.erase(it);
        updateSweep();
    }
}

void HttpWaitingRoom::linger(HttpConnection connection)
{
    if (!m_readiness->add(connection.descriptor)) {
        connection.close(HttpConnection::Close::now);
        return;
    }
    Entry entry;
    entry.connection = connection;
    entry.connection.dropRequest();
    entry.connection.lastInput = m_clock();
    place(entry, State::lingering, entry.connection.lastInput);
    // What came before the close was handed over may be waiting already.
    look(connection.descriptor);
    updateSweep();
}

void HttpWaitingRoom::refuse(HttpConnection connection)
{
    emit refused();
    // A plain reply inside TLS would be garbage to the client: an encrypted connection is
    // closed without a word. The reply is short enough for the socket to take at once.
    if (!m_tls)
        NativeSocket::sendNow(connection.descriptor, g_tooManyConnections);
    if (connection.close(HttpConnection::Close::halfClose) == HttpConnection::Ended::halfClosed)
        linger(connection);
}

void HttpWaitingRoom::refuseSilent(qintptr descriptor)
{
    HttpConnection connection = drop(descriptor, false);
    if (connection.requestsServed == 0) {
        emit refused();
        if (!m_tls)
            NativeSocket::sendNow(descriptor, g_tooManyConnections);
    }
    connection.close(HttpConnection::Close::now);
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

int HttpWaitingRoom::count() const { return m_entries.size() + m_tlsPlaces.size(); }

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
    // One in the TLS room awaits its request too, since the start of its wait.
    const auto tlsGives = [&]() {
        return !m_inTlsRoom.empty()
               && HttpGiveWay::placeAwaiting(m_inTlsRoom.begin()->first.first, shortage, now, m_settings).gives();
    };
    while (freed < wanted) {
        // The one that has waited longest first, here or in the TLS room.
        const bool tlsFirst = !m_inTlsRoom.empty() && (m_silent.empty() || m_inTlsRoom.begin()->first < m_silent.begin()->first);
        if (tlsFirst ? !tlsGives() : !gives(m_silent))
            break;
        if (tlsFirst)
            refuseInTlsRoom();
        else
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

bool HttpWaitingRoom::readHead(HttpConnection &connection, State *next, bool *more)
{
    *more = false;
    m_scratch.resize(0);
    const bool open = NativeSocket::receive(connection.descriptor, &m_scratch, g_readPerLook);
    // The system reports new bytes once: what one read left behind is read by the next look.
    *more = m_scratch.size() == g_readPerLook;
    *next = connection.takeIn(m_scratch, false, m_clock(), m_settings, m_reader);
    // A client that has closed its side after its request is still answered.
    return open || *next == State::waitingForThread;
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
    if (it->connection.state == State::handshaking) {
        // Nothing of TLS is done for a connection that has sent nothing: its first byte is
        // looked at without being taken, and the TLS room takes the connection on from there.
        QByteArray first;
        if (!NativeSocket::peek(descriptor, &first, 1)) {
            drop(descriptor);
            return;
        }
        if (first.isEmpty())
            return;
        const Entry entry = *it;
        drop(descriptor, false);
        toTlsRoom(entry, State::handshaking);
        return;
    }
    HttpConnection connection = it->connection;
    bool more = false;
    State next = connection.state;
    if (!readHead(connection, &next, &more)) {
        // The client has given up.
        drop(descriptor);
        return;
    }
    // Each look reads a bounded share, so that one client cannot hold the listener's thread.
    if (more && next != State::waitingForThread)
        QMetaObject::invokeMethod(this, [this, descriptor]() { look(descriptor); }, Qt::QueuedConnection);
    if (next == connection.state) {
        it->connection = connection;
        return;
    }
    Entry entry = *it;
    drop(descriptor, false);
    entry.connection = connection;
    if (next == State::bodyComing) {
        // It keeps its place: its wait began with its head.
        m_readiness->add(descriptor);
        place(entry, State::bodyComing, entry.key.first);
        return;
    }
    // Nothing more needs to be seen of it until a thread takes it.
    place(entry, State::waitingForThread, m_clock());
    emit requestShown();
}

void HttpWaitingRoom::lookAtLingering(qintptr descriptor, Entry &entry)
{
    qint64 &drained = entry.connection.drained;
    const qint64 before = drained;
    const bool open = NativeSocket::discardInput(descriptor, &drained, g_drainPerLook);
    if (!open) {
        drop(descriptor);
        return;
    }
    if (drained != before)
        entry.connection.lastInput = m_clock();
    // More may wait than one look drops; the next round of the event loop goes on.
    if (drained - before >= g_drainPerLook)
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
