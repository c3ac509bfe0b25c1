#include "HttpConnectionHandlerPool.h"

#include "HttpConnectionHandler.h"
#include "HttpGiveWay.h"
#include "NativeDescriptors.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVector>

#include <algorithm>

namespace {

// At shutdown a handler thread gets this long beyond one read time-out to end: its socket waits
// are bounded by the read time-out, so a thread that takes longer is stuck in a request handler.
const int g_joinGraceMs = 2000;

QAtomicInt g_handlersLeftRunning;

} // namespace

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const HttpServerSettings &settings,
                                                     HttpRequestHandler *requestHandler, const QSslConfiguration *tls)
    : QObject(), m_settings(settings), m_requestHandler(requestHandler), m_sslConfiguration(tls),
      m_descriptorsShort(QtWarningMsg,
                         QStringLiteral("HttpConnectionHandlerPool: too few free descriptors for a new handler"),
                         QStringLiteral("HttpConnectionHandlerPool: too few free descriptors for a new handler, "
                                        "%1 more in the last %2 ms"))
{
    m_cleanupTimer.setInterval(m_settings.cleanupInterval);
    connect(&m_cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    m_cleanupTimer.start();
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    m_cleanupTimer.stop();
    const int timeout = m_settings.readTimeout + g_joinGraceMs;
    QList<HttpConnectionHandler *> handlers;
    handlers.swap(m_pool);
    // Ask every thread to end first, then wait for all of them under one deadline: a wait of
    // its own for each would add up, one bound per stuck thread, past what a service manager
    // allows before it kills the program.
    for (HttpConnectionHandler *handler : handlers)
        handler->quit();
    QElapsedTimer clock;
    clock.start();
    for (HttpConnectionHandler *handler : handlers)
        retire(handler, static_cast<int>(qMax<qint64>(0, timeout - clock.elapsed())), timeout);
    // Connections that threads handed back just before they ended are still on their way here:
    // they reach the listener now, which closes them, instead of staying open unowned.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

void HttpConnectionHandlerPool::retire(HttpConnectionHandler *handler, int waitMs, int boundMs)
{
    if (handler->finish(waitMs)) {
        delete handler;
        return;
    }
    // Destroying a running thread would end the program; leaving it costs only its memory.
    g_handlersLeftRunning.ref();
    qCritical("HttpConnectionHandlerPool: handler %p did not stop within %i ms, left running",
              static_cast<void *>(handler), boundMs);
}

bool HttpConnectionHandlerPool::anyHandlerLeftRunning() { return g_handlersLeftRunning.loadAcquire() != 0; }

int HttpConnectionHandlerPool::maxThreads() const
{
    return m_settings.maxThreads;
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    m_descriptorsShortNow = false;
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        if (handler->handOut())
            return handler;
    }
    if (m_pool.count() >= maxThreads())
        return nullptr;
    if (!NativeDescriptors::haveFree(NativeDescriptors::Reserve::forNewThread)) {
        // A new thread needs descriptors of its own (its event loop's wake-up, a database,
        // uploads); a thread that cannot get them ends the program. The client waits for a
        // thread as if all were busy.
        m_descriptorsShort.report();
        m_descriptorsShortNow = true;
        return nullptr;
    }
    auto *handler = new HttpConnectionHandler(m_settings, m_requestHandler, m_sslConfiguration);
    // Queued: each comes in the listener's thread, in the order in which the handler sent them.
    connect(handler, &HttpConnectionHandler::becameIdle, this, &HttpConnectionHandlerPool::handlerIdle);
    connect(handler, &HttpConnectionHandler::connectionReturned, this, &HttpConnectionHandlerPool::connectionReturned);
    handler->handOut();
    m_pool.append(handler);
    return handler;
}

void HttpConnectionHandlerPool::askToGiveWay(int wanted)
{
    const qint64 now = HttpConnectionHandler::monotonicMs();
    struct Candidate
    {
        HttpGiveWay::Place place;
        HttpConnectionHandler *handler;
    };
    QVector<Candidate> candidates;
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        bool asked = false;
        const HttpConnection state = handler->state(&asked);
        if (asked) {
            --wanted;
            continue;
        }
        const HttpGiveWay::Place place = HttpGiveWay::place(state, HttpGiveWay::Shortage::threads, now, m_settings);
        if (place.gives())
            candidates.append(Candidate{place, handler});
    }
    if (wanted <= 0)
        return;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.place < b.place; });
    for (const Candidate &candidate : qAsConst(candidates)) {
        if (wanted <= 0)
            break;
        // The state moves on meanwhile: the handler asks again under its lock.
        if (candidate.handler->askToGiveWay(now))
            --wanted;
    }
}

void HttpConnectionHandlerPool::cleanup()
{
    const int timeout = m_settings.readTimeout + g_joinGraceMs;
    HttpConnectionHandler *retired = nullptr;
    int idleCounter = 0;
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        if (handler->isBusy())
            continue;
        if (++idleCounter > m_settings.minThreads) {
            retired = handler;
            break;
        }
    }
    if (retired) {
        m_pool.removeOne(retired);
        retire(retired, timeout, timeout);
    }
}
