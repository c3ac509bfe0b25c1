#include "HttpWaitingRoom.h"

#include "HttpConnectionHandler.h"
#include "HttpConnectionHandlerPool.h"
#include "NativeReadiness.h"
#include "NativeSocket.h"

namespace {

const QByteArray g_tooManyConnections =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// How often the waits are held against their bounds.
const int g_sweepMs = 100;

// What one look at a lingering connection drops at most; the rest waits for the next round, so
// that a client that sends without end cannot hold the listener's thread.
const qint64 g_drainPerLook = 4 * 1024 * 1024;

// A lingering connection is closed for want of descriptors only after this long.
const qint64 g_lingerKeptMs = 1000;

} // namespace

HttpWaitingRoom::HttpWaitingRoom(LookAtStart lookAtStart, int peekBytes, int silentMs, QObject *parent)
    : QObject(parent), m_lookAtStart(std::move(lookAtStart)), m_peekBytes(peekBytes), m_silentMs(silentMs),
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
        m_readiness->remove(it.key());
        NativeSocket::closeDescriptor(it.key());
    }
}

HttpWaitingRoom::Order &HttpWaitingRoom::orderOf(Kind kind)
{
    switch (kind) {
    case Kind::shown:
        return m_shown;
    case Kind::lingering:
        return m_lingering;
    default:
        return m_silent;
    }
}

void HttpWaitingRoom::place(qintptr descriptor, Entry entry, Kind kind, qint64 at)
{
    entry.kind = kind;
    entry.key = std::make_pair(at, ++m_sequence);
    orderOf(kind).emplace(entry.key, descriptor);
    m_entries.insert(descriptor, entry);
}

void HttpWaitingRoom::drop(qintptr descriptor, bool closeIt)
{
    const auto it = m_entries.find(descriptor);
    if (it == m_entries.end())
        return;
    orderOf(it->kind).erase(it->key);
    if (it->bodyComing)
        --m_bodyComing;
    m_entries.erase(it);
    m_readiness->remove(descriptor);
    if (closeIt)
        NativeSocket::closeDescriptor(descriptor);
}

void HttpWaitingRoom::admit(qintptr descriptor, qint64 since, bool keptAlive)
{
    if (int(m_silent.size() + m_shown.size()) >= HttpConnectionHandlerPool::bounds().newcomersWaiting) {
        // A flood of silent connections never keeps out a client that has sent its request.
        if (m_silent.empty()) {
            refuse(descriptor);
            return;
        }
        const qintptr longest = m_silent.begin()->second;
        refuseSilent(longest, m_entries.value(longest));
    }
    Entry entry;
    entry.keptAlive = keptAlive;
    if (!m_readiness->add(descriptor)) {
        // Not watched, it could never show its request here: a thread reads it as it comes.
        place(descriptor, entry, Kind::shown, HttpConnectionHandler::monotonicMs());
        emit requestShown();
    } else {
        place(descriptor, entry, Kind::silent, since);
        look(descriptor);
    }
    updateSweep();
}

void HttpWaitingRoom::linger(qintptr descriptor)
{
    Entry entry;
    entry.lastInput = HttpConnectionHandler::monotonicMs();
    if (!m_readiness->add(descriptor)) {
        NativeSocket::closeDescriptor(descriptor);
        return;
    }
    place(descriptor, entry, Kind::lingering, entry.lastInput);
    // What came before the close was handed over may be waiting already.
    look(descriptor);
    updateSweep();
}

void HttpWaitingRoom::refuse(qintptr descriptor)
{
    emit refused();
    // The reply is short enough for the socket to take at once.
    NativeSocket::sendNow(descriptor, g_tooManyConnections);
    if (!NativeSocket::shutdownWrite(descriptor)) {
        NativeSocket::closeDescriptor(descriptor);
        return;
    }
    linger(descriptor);
}

void HttpWaitingRoom::refuseSilent(qintptr descriptor, const Entry &entry)
{
    if (!entry.keptAlive) {
        emit refused();
        NativeSocket::sendNow(descriptor, g_tooManyConnections);
    }
    drop(descriptor);
}

qintptr HttpWaitingRoom::takeShown()
{
    if (m_shown.empty())
        return -1;
    const qintptr descriptor = m_shown.begin()->second;
    drop(descriptor, false);
    updateSweep();
    return descriptor;
}

int HttpWaitingRoom::shownCount() const { return int(m_shown.size()); }

int HttpWaitingRoom::count() const { return m_entries.size(); }

int HttpWaitingRoom::makeRoom(int wanted, int silentForMs)
{
    int freed = 0;
    const qint64 now = HttpConnectionHandler::monotonicMs();
    // Closed at once, a connection is reset when its request comes after all: only one that has
    // waited a while goes, when its client has most likely nothing to send.
    const qint64 silentBefore = now - silentForMs;
    while (freed < wanted && !m_silent.empty() && m_silent.begin()->first.first <= silentBefore) {
        const qintptr longest = m_silent.begin()->second;
        refuseSilent(longest, m_entries.value(longest));
        ++freed;
    }
    // A lingering connection has its reply, but closed while its client still sends, it would be
    // reset, and the reply lost with it: only one that has had time to read it goes.
    const qint64 readBefore = now - g_lingerKeptMs;
    while (freed < wanted && !m_lingering.empty() && m_lingering.begin()->first.first <= readBefore) {
        drop(m_lingering.begin()->second);
        ++freed;
    }
    updateSweep();
    return freed;
}

void HttpWaitingRoom::look(qintptr descriptor)
{
    // Descriptors that are no longer here (closed, or handed on) may still be reported once.
    const auto it = m_entries.find(descriptor);
    if (it == m_entries.end())
        return;
    if (it->kind == Kind::lingering) {
        lookAtLingering(descriptor, *it);
        return;
    }
    if (it->kind != Kind::silent)
        return;
    QByteArray firstBytes;
    if (!NativeSocket::peek(descriptor, &firstBytes, m_peekBytes)) {
        // The client has given up.
        drop(descriptor);
        return;
    }
    if (firstBytes.size() == it->seen)
        return;
    it->seen = firstBytes.size();
    it->lastInput = HttpConnectionHandler::monotonicMs();
    const HttpRequest::Start start = m_lookAtStart(firstBytes);
    const bool bodyComing = start == HttpRequest::Start::bodyComing;
    m_bodyComing += int(bodyComing) - int(it->bodyComing);
    it->bodyComing = bodyComing;
    if (start != HttpRequest::Start::shown)
        return;
    const Entry entry = *it;
    m_silent.erase(entry.key);
    m_entries.erase(it);
    // Nothing more needs to be seen of it until a thread takes it.
    m_readiness->remove(descriptor);
    place(descriptor, entry, Kind::shown, HttpConnectionHandler::monotonicMs());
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
        entry.lastInput = HttpConnectionHandler::monotonicMs();
    // More may wait than one look drops; the next round of the event loop goes on.
    if (entry.drained - before >= g_drainPerLook)
        QMetaObject::invokeMethod(this, [this, descriptor]() { look(descriptor); }, Qt::QueuedConnection);
}

void HttpWaitingRoom::sweep()
{
    const HttpConnectionHandlerPool::Bounds bounds = HttpConnectionHandlerPool::bounds();
    const qint64 now = HttpConnectionHandler::monotonicMs();
    // No request head within the read time-out, or a body that pauses that long or outlasts the
    // request's deadline: closed without a reply, as a thread would.
    QVector<qintptr> ended;
    if (m_bodyComing == 0) {
        // Each waits for its head from when it came: the first that may still wait ends the look.
        for (auto it = m_silent.cbegin(); it != m_silent.cend() && it->first.first + m_silentMs <= now; ++it)
            ended << it->second;
    } else {
        for (const auto &silent : m_silent) {
            const Entry &entry = m_entries[silent.second];
            const qint64 since = silent.first.first;
            const qint64 deadline = entry.bodyComing ? qMin(entry.lastInput + m_silentMs,
                                                            since + qint64(m_silentMs) * HttpConnectionHandler::requestDeadlineFactor)
                                                     : since + m_silentMs;
            if (deadline <= now)
                ended << silent.second;
        }
    }
    // No thread within the wait: answered 503.
    while (!m_shown.empty() && m_shown.begin()->first.first + bounds.newcomerWaitMs <= now) {
        const qintptr descriptor = m_shown.begin()->second;
        drop(descriptor, false);
        refuse(descriptor);
    }
    for (const auto &lingering : m_lingering) {
        const Entry &entry = m_entries[lingering.second];
        if (lingering.first.first + bounds.lingerMs <= now || entry.lastInput + bounds.lingerGapMs <= now)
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
