#include "HttpConnectionHandler.h"

#include "HttpGiveWay.h"
#include "HttpRequest.h"
#include "HttpRequestHandler.h"
#include "HttpResponse.h"
#include "HttpTlsHold.h"
#include "NativeSocket.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSignalBlocker>
#include <QSslSocket>
#include <QTcpSocket>

#include <limits>

namespace {

const QByteArray g_entityTooLarge = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray g_badRequest = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 bad request\r\n";
const QByteArray g_insufficientStorage =
    "HTTP/1.1 507 insufficient storage\r\nConnection: close\r\n\r\n507 The upload could not be stored\r\n";
const QByteArray g_continue = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

HttpConnectionHandler::HttpConnectionHandler(const HttpServerSettings &settings, HttpRequestHandler *requestHandler,
                                             const QSslConfiguration *sslConfiguration)
    : QThread(), m_settings(settings), m_requestHandler(requestHandler), m_home(QThread::currentThread())
{
    m_inputReader.open(QIODevice::ReadOnly);
    createSocket(sslConfiguration);
    moveToThread(this);
    m_plainSocket->moveToThread(this);
    m_readTimer.moveToThread(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&m_readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    m_readTimer.setSingleShot(true);
    start();
    // The thread's event loop takes a descriptor as the thread starts, and a thread that cannot
    // get one ends the program: the pool checked for free descriptors just before, so the
    // thread takes its own before anything else is handed out. A thread that could not be
    // created at all (start() logged why) is not waited for.
    if (isRunning() && !m_started.tryAcquire(1, 10000))
        qWarning("HttpConnectionHandler (%p): thread slow to start", static_cast<void *>(this));
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    quit();
    wait();
    setRequest({});
    delete m_plainSocket;
}

HttpConnection HttpConnectionHandler::state(bool *asked) const
{
    QMutexLocker locker(&m_stateLock);
    if (asked)
        *asked = m_askedToGiveWay;
    if (m_handedOut) {
        // On its way: nobody waits on the client until the thread has it.
        HttpConnection onItsWay;
        onItsWay.enter(HttpConnection::State::waitingForThread, -1);
        return onItsWay;
    }
    return m_connection.outline();
}

bool HttpConnectionHandler::isBusy() const
{
    QMutexLocker locker(&m_stateLock);
    return m_handedOut || m_connection.state != HttpConnection::State::closed;
}

qint64 HttpConnectionHandler::monotonicMs() { return QDeadlineTimer::current().deadline(); }

bool HttpConnectionHandler::givesWay(const HttpConnection &connection, qint64 now) const
{
    return HttpGiveWay::place(connection, HttpGiveWay::Shortage::threads, now, m_settings).gives();
}

bool HttpConnectionHandler::handOut()
{
    QMutexLocker locker(&m_stateLock);
    if (m_handedOut || m_connection.state != HttpConnection::State::closed)
        return false;
    // The record is the thread's alone: the connection brings its own when it arrives.
    m_handedOut = true;
    m_askedToGiveWay = false;
    return true;
}

bool HttpConnectionHandler::askToGiveWay(qint64 now)
{
    {
        QMutexLocker locker(&m_stateLock);
        if (m_askedToGiveWay || !givesWay(m_connection, now))
            return false;
        m_askedToGiveWay = true;
    }
    QMetaObject::invokeMethod(this, "giveWay", Qt::QueuedConnection);
    return true;
}

void HttpConnectionHandler::enter(HttpConnection::State state)
{
    using State = HttpConnection::State;
    // A request is served once: only a request being read becomes one being served, and a
    // reply is never begun inside another (nothing reads the socket while one is written).
    HTTP_CONNECTION_ASSERT(state != State::serving || m_connection.state == State::readingHead
                           || m_connection.state == State::readingBody);
    if (state == State::closed) {
        QMutexLocker locker(&m_stateLock);
        // A question asked about the connection that has ended is answered by the next one.
        m_askedToGiveWay = false;
        // Its socket may have closed it already (closeConnection()).
        if (m_connection.state != State::closed)
            m_connection.end();
        return;
    }
    if (m_connection.state == state)
        return;
    QMutexLocker locker(&m_stateLock);
    // Only a wait on the client is timed: the clock is not read for every reply.
    const bool waiting = state == State::readingHead || state == State::readingBody || state == State::keptAlive;
    m_connection.enter(state, waiting ? monotonicMs() : -1);
}

void HttpConnectionHandler::reportBody(qint64 bytes)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.countBody(bytes);
}

void HttpConnectionHandler::beginRequest(qint64 at)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.requestSince = at;
}

void HttpConnectionHandler::setRequest(const QSharedPointer<HttpRequest> &request)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.setRequest(request);
}

void HttpConnectionHandler::dropInput()
{
    m_inputReader.close();
    m_inputReader.setData(QByteArray());
    m_inputReader.open(QIODevice::ReadOnly);
    QMutexLocker locker(&m_stateLock);
    m_connection.input.clear();
}

void HttpConnectionHandler::setWriting(bool writing)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.writing = writing;
}

void HttpConnectionHandler::setEndPending(bool pending)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.endPending = pending;
}

void HttpConnectionHandler::reportDrained(qint64 bytes)
{
    QMutexLocker locker(&m_stateLock);
    m_connection.drained += bytes;
}

bool HttpConnectionHandler::finish(int timeoutMs)
{
    quit();
    return wait(static_cast<unsigned long>(qMax(0, timeoutMs)));
}

void HttpConnectionHandler::createSocket(const QSslConfiguration *sslConfiguration)
{
    // An encrypted connection comes with its own socket, which holds its TLS session: the
    // TLS room made it for the handshake. The thread's own socket then only stands in
    // between two connections.
    m_plainSocket = new QTcpSocket();
    m_socket = m_plainSocket;
    if (sslConfiguration) {
        m_encrypted = true;
        qDebug("HttpConnectionHandler (%p): SSL is enabled", static_cast<void *>(this));
    }
}

void HttpConnectionHandler::adoptTls(QSslSocket *socket)
{
    // The thread reads what comes as it comes; the bound held the connection while it waited.
    socket->setReadBufferSize(0);
    m_socket = socket;
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
}

QSslSocket *HttpConnectionHandler::releaseTls()
{
    if (m_socket == m_plainSocket)
        return nullptr;
    auto *socket = static_cast<QSslSocket *>(m_socket);
    socket->disconnect(this);
    m_socket = m_plainSocket;
    return socket;
}

void HttpConnectionHandler::run()
{
    m_started.release();
    try {
        exec();
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): an uncatched exception occured in the thread",
                  static_cast<void *>(this));
    }
    // Whatever the thread held goes with it: a half-read upload leaves no file behind.
    m_readTimer.stop();
    setRequest({});
    closeConnection(HttpConnection::Close::cut);
    delete releaseTls();
    m_active = false;
}

void HttpConnectionHandler::handleConnection(HttpConnection connection)
{
    // The thread's plain socket is reused: it drops whatever it still holds of its previous
    // connection, unsent output included, before it takes the new descriptor. An encrypted
    // connection brings a socket of its own.
    m_active = false;
    if (!connection.tls)
        closeConnection(HttpConnection::Close::cut);
    stopReadTimer();
    // The request and the bytes beyond it stay in the record, which the thread reads on from.
    m_inputReader.close();
    m_inputReader.setData(connection.input);
    m_inputReader.open(QIODevice::ReadOnly);
    QSslSocket *tls = connection.takeTls();
    connection.writing = false;
    connection.endPending = false;
    {
        // Delivered without a hand-out: the thread takes it all the same. The head is awaited
        // from now: the time that the connection spent on its way to the thread is not the
        // client's.
        QMutexLocker locker(&m_stateLock);
        m_connection = connection;
        m_connection.enter(HttpConnection::State::readingHead, monotonicMs());
        m_askedToGiveWay = false;
        m_handedOut = false;
    }
    if (m_connection.request)
        beginRequest(monotonicMs());

    if (tls) {
        // Its handshake is done, and its head has come: the socket goes on from there.
        adoptTls(tls);
        if (tls->state() != QAbstractSocket::ConnectedState) {
            dropConnection();
            return;
        }
    } else if (m_encrypted || !m_socket->setSocketDescriptor(connection.descriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  m_socket->errorString().toLocal8Bit().constData());
        // Nobody else owns the descriptor now; left open it would leak, and a handler left busy
        // would never serve again.
        connection.close(HttpConnection::Close::now);
        endConnection();
        return;
    } else {
        // Replies go out as a header block and body pieces; waiting for the client's
        // acknowledgement of one before sending the next would cost up to 40 ms per request.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    m_active = true;
    armSilence();
    // What the listener has read already is not announced by the socket.
    if (m_connection.request || !m_connection.input.isEmpty())
        read();
    // Held since its request showed (HttpTlsHold): that request has been answered, or is being
    // read on, and whatever the client sent behind it is read now.
    if (tls)
        HttpTlsHold::release(tls);
}

bool HttpConnectionHandler::hasInput() const
{
    return !m_connection.input.isEmpty() || m_socket->bytesAvailable() > 0;
}

void HttpConnectionHandler::readInput()
{
    // Nothing is read as a request while a reply is written (read() waits for the reply).
    HTTP_CONNECTION_ASSERT(!m_connection.writing);
    if (m_connection.input.isEmpty()) {
        m_connection.request->readFromSocket(m_socket);
        return;
    }
    m_connection.request->readFromSocket(&m_inputReader);
    if (m_inputReader.bytesAvailable() <= 0)
        dropInput();
}

void HttpConnectionHandler::armReadTimer(qint64 until)
{
    m_readDeadline = until;
    const int timeoutMs = int(qBound<qint64>(0, until - monotonicMs(), std::numeric_limits<int>::max()));
    // Restarting the timer for every request costs a timer id and a place in the event loop's
    // list each time; a timer that fires no later than the new deadline is left running, and
    // is set again for the rest of the time when it fires.
    if (!m_readTimer.isActive() || m_readTimer.remainingTime() > timeoutMs)
        m_readTimer.start(timeoutMs);
}

qint64 HttpConnectionHandler::markInput()
{
    const qint64 now = monotonicMs();
    QMutexLocker locker(&m_stateLock);
    m_connection.lastInput = now;
    return now;
}

void HttpConnectionHandler::armBound(HttpConnection::Bound bound)
{
    markInput();
    armReadTimer(m_connection.deadline(m_settings, bound));
}

void HttpConnectionHandler::disarmReadTimer() { m_readDeadline = -1; }

void HttpConnectionHandler::stopReadTimer()
{
    m_readTimer.stop();
    m_readDeadline = -1;
}

void HttpConnectionHandler::readTimeout()
{
    if (m_readDeadline < 0)
        return;
    const qint64 left = m_readDeadline - monotonicMs();
    if (left > 0) {
        m_readTimer.start(static_cast<int>(left));
        return;
    }
    m_readDeadline = -1;
    if (phase() == HttpConnection::State::draining) {
        lingerInListener();
        return;
    }
    // A close that hangs already is cut; otherwise the output goes out first, and a client that
    // reads nothing gets one more period before the connection is cut.
    closeConnection(HttpConnection::Close::orderly);
    setRequest({});
}

void HttpConnectionHandler::read()
{
    // A TLS socket decrypts what has come while a reply is written and announces it there: it
    // waits until the reply is done, and the loop that wrote the reply goes on with it.
    if (!m_active || m_connection.writing)
        return;
    ++m_readDepth;
    while (m_active && m_socket->state() == QAbstractSocket::ConnectedState && (hasInput() || m_connection.request)) {
        if (phase() == HttpConnection::State::draining) {
            reportDrained(m_socket->readAll().size());
            // After a refusal or a closing reply the thread goes on reading, and discarding,
            // what the client still sends, so that closing does not reset the connection and
            // destroy the reply before the client has read it; past the bound of the close
            // (so much, or so long), the listener does it.
            if (m_connection.deadline(m_settings, HttpConnection::Bound::close) <= monotonicMs())
                lingerInListener();
            break;
        }
        if (!m_connection.request) {
            enter(HttpConnection::State::readingHead);
            QSharedPointer<HttpRequest> request(
                new HttpRequest(m_settings.maxRequestSize, m_settings.maxMultiPartSize));
            request->setEncrypted(m_encrypted);
            setRequest(request);
            beginRequest(monotonicMs());
        }
        while (hasInput() && m_connection.request->getStatus() != HttpRequest::complete
               && m_connection.request->getStatus() != HttpRequest::aborted) {
            readInput();
            if (m_connection.request->getStatus() == HttpRequest::readingBody) {
                // Each piece of the body earns a new read time-out, up to the request's deadline.
                armSilence();
            }
        }
        const HttpRequest::RequestStatus status = m_connection.request->getStatus();
        if (status == HttpRequest::readingBody) {
            // A body once let come (or refused) is not started again.
            if (phase() != HttpConnection::State::readingBody && !startBody())
                break;
            reportBody(m_connection.request->getBodyBytesReceived());
            // What a TLS socket decrypted while "100 Continue" went out was announced then, and
            // not read: it is read now, or it would wait for the client's next bytes.
            if (hasInput())
                continue;
            break;
        }
        if (status == HttpRequest::aborted) {
            enter(HttpConnection::State::serving);
            const int code = m_connection.request->getAbortCode();
            setRequest({});
            refuse(code == 400 ? g_badRequest : code == 507 ? g_insufficientStorage : g_entityTooLarge);
            break;
        }
        if (status != HttpRequest::complete)
            break;
        enter(HttpConnection::State::serving);
        serveRequest();
    }
    --m_readDepth;
    if (m_readDepth == 0 && m_connection.endPending && m_active)
        endConnection();
}

bool HttpConnectionHandler::startBody()
{
    const Writing writing(this);
    // A client that asked for "100 Continue" sends its body only after it (or after a second of
    // its own), so it learns first whether the request is refused on its head; one that sent
    // body bytes already needs no answer.
    if (m_connection.request->expectsContinue() && m_connection.request->getBodyBytesReceived() == 0) {
        bool accepted = true;
        {
            HttpResponse refusal(m_socket);
            refusal.adaptTo(*m_connection.request);
            refusal.setWriteTimeout(m_settings.readTimeout);
            // The body will not be read: the connection ends after the refusal.
            refusal.setKeepsConnection(false);
            try {
                accepted = m_requestHandler->acceptsBody(*m_connection.request, refusal);
            } catch (...) {
                qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                          static_cast<void *>(this));
                accepted = false;
            }
            if (!accepted && !refusal.hasSentLastPart()) {
                refusal.getHeaders().clear();
                refusal.setStatus(500, "Internal error");
                refusal.write(QByteArray(), true);
            }
        }
        if (!accepted) {
            enter(HttpConnection::State::serving);
            setRequest({});
            disarmReadTimer();
            closeAfterReply();
            return false;
        }
        m_socket->write(g_continue);
        m_socket->flush();
    }
    // The body's grace time starts now that the body may come.
    enter(HttpConnection::State::readingBody);
    return true;
}

void HttpConnectionHandler::serveRequest()
{
    const Writing writing(this);
    disarmReadTimer();
    // Decided from the request's head (HttpRequest::closeAfterReply()): the reply and the
    // connection both follow it.
    const bool close = m_connection.request->closeAfterReply();
    bool failed = false;
    bool cut = false;
    {
        HttpResponse response(m_socket);
        response.adaptTo(*m_connection.request);
        // A client that stops reading holds the thread no longer than one that stops sending.
        response.setWriteTimeout(m_settings.readTimeout);
        bool threw = false;
        try {
            m_requestHandler->service(*m_connection.request, response);
        } catch (...) {
            qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                      static_cast<void *>(this));
            threw = true;
        }
        if (threw && !response.hasSentHeaders()) {
            // Nothing went out yet: the client learns that the call failed, and nothing the
            // handler set (a length, a cookie) goes with the empty reply.
            response.getHeaders().clear();
            response.getCookies().clear();
            response.setStatus(500, "Internal error");
            response.write(QByteArray(), true);
        } else if (threw && !response.hasSentLastPart()) {
            // A piece went out: ending the reply properly would pass it off as complete. The
            // connection is closed without the end of the body, so the client sees it cut.
            cut = true;
        } else if (!response.hasSentLastPart()) {
            response.write(QByteArray(), true);
        }
        failed = response.hasWriteFailed();
    }
    setRequest({});
    {
        QMutexLocker locker(&m_stateLock);
        ++m_connection.requestsServed;
    }

    if (failed) {
        // A reply cut short cannot be followed by another on the same connection.
        closeConnection(HttpConnection::Close::cut);
        return;
    }
    if (cut) {
        closeAfterReply();
        return;
    }
    if (m_socket->state() == QAbstractSocket::ClosingState) {
        // The reply ended the connection itself; the read time-out cuts a close that hangs.
        enter(HttpConnection::State::closing);
        armSilence();
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (close) {
        closeAfterReply();
    } else {
        enter(HttpConnection::State::keptAlive);
        armSilence();
    }
}

bool HttpConnectionHandler::flushOutput()
{
    // The reply is written: only a request being read is bounded as a whole, so this is
    // readTimeout from now.
    HTTP_CONNECTION_ASSERT(m_connection.requestSince < 0);
    markInput();
    const qint64 until = m_connection.deadline(m_settings, HttpConnection::Bound::silence);
    m_socket->flush();
    // As a reply's writes: waiting for room to write reads nothing of what the client sends.
    while (m_socket->state() == QAbstractSocket::ConnectedState && HttpResponse::pendingOutput(m_socket) > 0) {
        const qint64 left = until - monotonicMs();
        if (left <= 0 || !NativeSocket::waitWritable(m_socket->socketDescriptor(), static_cast<int>(left)))
            return false;
        m_socket->flush();
    }
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void HttpConnectionHandler::refuse(const QByteArray &reply)
{
    const Writing writing(this);
    disarmReadTimer();
    m_socket->write(reply);
    closeAfterReply();
}

bool HttpConnectionHandler::returnConnection(HttpConnection::State state, qint64 since)
{
    // What goes back is the connection alone: the thread's request, input and flags stay.
    HttpConnection connection = m_connection.outline();
    qintptr descriptor = -1;
    QSslSocket *tls = nullptr;
    if (m_encrypted) {
        // Only a socket between requests goes back: its session goes with it.
        if (state != HttpConnection::State::waitingForHead)
            return false;
        m_active = false;
        stopReadTimer();
        tls = releaseTls();
        descriptor = HttpConnection::descriptorOf(tls);
        tls->moveToThread(m_home);
    } else {
        descriptor = NativeSocket::duplicate(m_socket->socketDescriptor());
        if (descriptor < 0)
            return false;
        // Closing the socket's own descriptor does not end the connection: the second one holds it.
        m_active = false;
        stopReadTimer();
        m_socket->abort();
    }
    connection.handBack(state, since, descriptor, tls);
    emit connectionReturned(connection);
    endConnection();
    return true;
}

void HttpConnectionHandler::closeAfterReply()
{
    if (!flushOutput()) {
        closeConnection(HttpConnection::Close::cut);
        return;
    }
    // The client reads the reply and then the end of the stream, while what it still sends is
    // dropped instead of turning the close into a reset (for TLS, after its close_notify).
    closeConnection(HttpConnection::Close::halfClose, HttpConnection::Bound::close);
}

void HttpConnectionHandler::lingerInListener()
{
    if (!returnConnection(HttpConnection::State::lingering, monotonicMs())) {
        // No descriptor left to hand it over with: the connection is cut.
        dropConnection();
    }
}

void HttpConnectionHandler::giveWay()
{
    HttpConnection state;
    {
        QMutexLocker locker(&m_stateLock);
        if (!m_askedToGiveWay)
            return;
        m_askedToGiveWay = false;
        state = m_connection.outline();
    }
    if (!m_active || m_readDepth > 0 || !givesWay(state, monotonicMs()))
        return;
    const bool buffered = hasInput();
    const bool arriving = !buffered && NativeSocket::pendingBytes(m_socket->socketDescriptor()) > 0;
    const bool unsent = HttpResponse::pendingOutput(m_socket) > 0;
    switch (HttpGiveWay::outcome(state.state, buffered, arriving, unsent)) {
    case HttpGiveWay::Outcome::keeps:
        return;
    case HttpGiveWay::Outcome::handsBack:
        if (returnConnection(HttpConnection::State::waitingForHead, state.since)
            || HttpGiveWay::outcome(state.state, buffered, arriving, unsent, true) == HttpGiveWay::Outcome::keeps)
            return;
        break;
    case HttpGiveWay::Outcome::lingers:
        lingerInListener();
        return;
    case HttpGiveWay::Outcome::closes:
        break;
    }
    dropConnection();
}

void HttpConnectionHandler::disconnected()
{
    // What the socket reports about a connection the thread has let go concerns nobody.
    if (!m_active)
        return;
    if (m_readDepth > 0) {
        // Reached from a wait inside read(): finish there, not under its feet.
        setEndPending(true);
        return;
    }
    endConnection();
}

void HttpConnectionHandler::closeConnection(HttpConnection::Close how, HttpConnection::Bound wait)
{
    HttpConnection::Ended ended;
    {
        // The socket reports nothing meanwhile: its end is seen below, with the lock let go.
        const QSignalBlocker silent(m_socket);
        QMutexLocker locker(&m_stateLock);
        ended = m_connection.close(how, m_socket);
    }
    switch (ended) {
    case HttpConnection::Ended::closing:
        // Waiting for the output to go out, within that bound.
        armBound(wait);
        return;
    case HttpConnection::Ended::halfClosed:
        // Most clients close at once once they have the reply: the thread sees that here. One
        // that takes longer, or goes on sending, is left to the listener, as is any when others
        // wait.
        enter(HttpConnection::State::draining);
        m_socket->readAll();
        armBound(wait);
        return;
    case HttpConnection::Ended::closed:
        break;
    }
    disconnected();
}

void HttpConnectionHandler::dropConnection()
{
    m_active = false;
    closeConnection(HttpConnection::Close::cut);
    endConnection();
}

void HttpConnectionHandler::endConnection()
{
    setEndPending(false);
    m_active = false;
    m_socket->close();
    // Its signals may be on the stack.
    if (QSslSocket *tls = releaseTls())
        tls->deleteLater();
    stopReadTimer();
    // A request still being read (an upload cut off) goes now, with its temporary files.
    setRequest({});
    dropInput();
    enter(HttpConnection::State::closed);
    emit becameIdle();
}
