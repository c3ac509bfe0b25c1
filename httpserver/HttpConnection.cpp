#include "HttpConnection.h"

#include "HttpRequest.h"
#include "NativeSocket.h"

#include <QBuffer>
#include <QSslSocket>

#include <limits>

namespace {

const qint64 g_never = std::numeric_limits<qint64>::max();

// A connection shows its request once it has sent the whole head and, where the head announces
// a body, this much of it (or all of a shorter one).
const int g_promptBodyBytes = 1024;

// What a close takes at most from the client before it closes; a client that sends more than
// this without pause is reset.
const qint64 g_readBeforeClose = 64 * 1024;

// lastInput + readTimeout, and a request begun at requestSince (-1 for none) whole within
// requestDeadlineFactor read time-outs.
qint64 silence(qint64 lastInput, qint64 requestSince, const HttpServerSettings &settings)
{
    const qint64 silent = lastInput + settings.readTimeout;
    if (requestSince < 0)
        return silent;
    return qMin(silent, requestSince + qint64(settings.readTimeout) * HttpConnection::requestDeadlineFactor);
}

} // namespace

bool HttpConnection::awaitsRequest(State state)
{
    return state == State::handshaking || state == State::waitingForHead || state == State::bodyComing;
}

qint64 HttpConnection::deadline(const HttpServerSettings &settings, Bound bound) const
{
    if (bound == Bound::silence)
        return silence(lastInput, requestSince, settings);
    if (bound == Bound::close) {
        if (state == State::draining && drained > closeBytes)
            return std::numeric_limits<qint64>::min();
        return lastInput + qMin<qint64>(settings.readTimeout, closeMs);
    }
    const HttpServerSettings::Bounds &bounds = settings.bounds;
    // Nothing is left to do for a finished connection but to wait for its client's close.
    if (state == State::closing || state == State::draining)
        return std::numeric_limits<qint64>::min();
    if (since < 0)
        return g_never;
    switch (state) {
    case State::waitingForHead:
    case State::handshaking:
        return since + settings.readTimeout;
    case State::bodyComing:
        return silence(lastInput, since, settings);
    case State::waitingForThread:
        return since + bounds.newcomerWaitMs;
    case State::lingering:
        return qMin(since + bounds.lingerMs, lastInput + bounds.lingerGapMs);
    case State::readingHead:
        return since + bounds.headMs;
    case State::readingBody:
        // As mod_reqtimeout's MinRate: after the grace time each second asks for its share of
        // bytes, so a body at a fair rate never falls behind, however long it takes.
        if (bounds.bodyMinRate <= 0)
            return g_never;
        return since + bounds.bodyGraceMs + bodyBytes * 1000 / bounds.bodyMinRate + 1;
    case State::keptAlive:
        // It goes back to the listener whole, its next request included.
        return since;
    default:
        return g_never;
    }
}

HttpConnection::State HttpConnection::takeIn(const QByteArray &bytes, bool encrypted, qint64 now,
                                             const HttpServerSettings &settings, QBuffer &reader)
{
    if (bytes.isEmpty())
        return state;
    input.append(bytes);
    lastInput = now;
    if (!request) {
        request.reset(new HttpRequest(settings.maxRequestSize, settings.maxMultiPartSize));
        request->setEncrypted(encrypted);
    }
    if (state == State::waitingForHead) {
        // Only the new bytes are parsed: the request keeps what it has read of the head.
        reader.setData(input);
        reader.open(QIODevice::ReadOnly);
        request->readHead(&reader);
        input = reader.atEnd() ? QByteArray() : reader.readAll();
        reader.close();
        reader.setData(QByteArray());
    }
    switch (request->start(input.size(), g_promptBodyBytes)) {
    case HttpRequest::Start::shown:
        return State::waitingForThread;
    case HttpRequest::Start::bodyComing:
        return State::bodyComing;
    case HttpRequest::Start::incomplete:
        break;
    }
    return state;
}

void HttpConnection::enter(State next, qint64 at)
{
    HTTP_CONNECTION_ASSERT(allowed(state, next));
    // What a finished connection drops is counted from its reply on.
    if (next == State::draining && state != State::draining)
        drained = 0;
    state = next;
    since = at;
    bodyBytes = 0;
    // Only a request being read is bounded as a whole.
    if (next != State::readingHead && next != State::readingBody)
        requestSince = -1;
    HTTP_CONNECTION_ASSERT(holdsInvariants());
}

bool HttpConnection::allowed(State from, State to)
{
    if (from == to || to == State::closed)
        return true;
    switch (from) {
    case State::closed:
        // Accepted; handed out to a thread, or delivered straight to one; refused at once.
        return to == State::handshaking || to == State::waitingForHead || to == State::waitingForThread
               || to == State::readingHead || to == State::lingering;
    case State::handshaking:
        return to == State::waitingForHead;
    case State::waitingForHead:
        return to == State::bodyComing || to == State::waitingForThread;
    case State::bodyComing:
        return to == State::waitingForThread;
    case State::waitingForThread:
        return to == State::readingHead || to == State::lingering;
    case State::readingHead:
        return to == State::readingBody || to == State::serving || to == State::closing;
    case State::readingBody:
        return to == State::serving || to == State::closing;
    case State::serving:
        return to == State::keptAlive || to == State::closing || to == State::draining;
    case State::keptAlive:
        return to == State::readingHead || to == State::waitingForHead || to == State::closing;
    case State::draining:
        return to == State::lingering;
    case State::lingering:
    case State::closing:
        return false;
    }
    return false;
}

HttpConnection HttpConnection::accepted(qintptr descriptor, qint64 at)
{
    HttpConnection connection;
    connection.descriptor = descriptor;
    connection.since = at;
    return connection;
}

void HttpConnection::encrypt(QSslSocket *socket)
{
    HTTP_CONNECTION_ASSERT(state == State::handshaking && !tls);
    tls = socket;
}

QSslSocket *HttpConnection::takeTls()
{
    QSslSocket *socket = tls;
    tls = nullptr;
    return socket;
}

void HttpConnection::handBack(State next, qint64 at, qintptr held, QSslSocket *socket)
{
    descriptor = held;
    tls = socket;
    writing = false;
    endPending = false;
    enter(next, at);
    lastInput = at;
}

void HttpConnection::setRequest(const QSharedPointer<HttpRequest> &read) { request = read; }

void HttpConnection::dropRequest()
{
    request.reset();
    input.clear();
}

void HttpConnection::countBody(qint64 bytes)
{
    HTTP_CONNECTION_ASSERT(state == State::readingBody);
    bodyBytes = bytes;
}

void HttpConnection::end()
{
    descriptor = -1;
    tls = nullptr;
    dropRequest();
    enter(State::closed, -1);
}

HttpConnection HttpConnection::outline() const
{
    HttpConnection copy;
    copy.descriptor = descriptor;
    copy.id = id;
    copy.state = state;
    copy.since = since;
    copy.lastInput = lastInput;
    copy.bodyBytes = bodyBytes;
    copy.requestSince = requestSince;
    copy.drained = drained;
    copy.requestsServed = requestsServed;
    copy.tls = tls;
    copy.writing = writing;
    copy.endPending = endPending;
    return copy;
}

bool HttpConnection::holdsInvariants() const
{
    if (bodyBytes < 0 || (bodyBytes > 0 && state != State::readingBody))
        return false;
    switch (state) {
    case State::closed:
        return descriptor < 0 && !tls && !request;
    case State::handshaking:
        // Its TLS socket comes with its first byte.
        return descriptor >= 0 && since >= 0;
    case State::waitingForHead:
    case State::bodyComing:
    case State::readingHead:
    case State::readingBody:
    case State::keptAlive:
        return descriptor >= 0 && since >= 0;
    case State::waitingForThread:
        return descriptor >= 0 || since < 0;
    case State::lingering:
        return descriptor >= 0 && !tls && !request;
    case State::serving:
    case State::closing:
    case State::draining:
        return since < 0;
    }
    return false;
}

qintptr HttpConnection::descriptorOf(const QAbstractSocket *socket)
{
    // A socket goes on naming the number it has closed.
    return socket->state() == QAbstractSocket::UnconnectedState ? -1 : socket->socketDescriptor();
}

HttpConnection::Ended HttpConnection::close(Close how, QAbstractSocket *socket)
{
    QAbstractSocket *held = socket ? socket : tls;
    const qintptr live = held ? descriptorOf(held) : descriptor;
    // A socket that has let its number go is cut: nothing is left to take or to shut.
    if (live < 0 || (held && held->state() != QAbstractSocket::ConnectedState))
        how = Close::cut;
    if (how == Close::halfClose && qobject_cast<QSslSocket *>(socket))
        how = Close::orderly;
    if (how == Close::halfClose) {
        if (!socket && tls) {
            // Only the descriptor goes on: a second one keeps the connection once the socket goes.
            const qintptr second = NativeSocket::duplicate(live);
            close(Close::now);
            if (second < 0)
                return Ended::closed;
            descriptor = second;
        }
        if (NativeSocket::shutdownWrite(socket ? live : descriptor))
            return Ended::halfClosed;
        how = socket ? Close::orderly : Close::now;
    }
    // A half-closed connection drops what comes while it waits for the client's close; one that
    // closes now takes it first.
    if (how != Close::cut) {
        qint64 dropped = 0;
        // A TLS socket's own number while it holds one; after a half-close refused, the second.
        NativeSocket::discardInput(socket || tls ? live : descriptor, &dropped,
                                   how == Close::orderly ? closeBytes : g_readBeforeClose);
    }
    if (socket) {
        if (how == Close::orderly) {
            socket->flush();
            socket->disconnectFromHost();
            if (socket->state() == QAbstractSocket::ClosingState) {
                // Closing is the connection's last state; a record that has ended is left so.
                if (state != State::closed)
                    enter(State::closing, -1);
                return Ended::closing;
            }
        } else {
            socket->abort();
        }
    } else if (tls) {
        tls->disconnect();
        tls->abort();
        // Its own signals may be on the stack.
        tls->deleteLater();
    } else if (descriptor >= 0) {
        NativeSocket::closeDescriptor(descriptor);
    }
    end();
    return Ended::closed;
}
