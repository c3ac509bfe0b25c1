#include "HttpConnection.h"

#include "HttpRequest.h"
#include "NativeSocket.h"

#include <limits>

namespace {

const qint64 g_never = std::numeric_limits<qint64>::max();

// What a close takes at most from the client before it closes; a client that sends more than
// this without pause is reset.
const qint64 g_readBeforeClose = 64 * 1024;

} // namespace

qint64 HttpConnection::deadline(State state, qint64 since, qint64 lastInput, qint64 bodyBytes, bool encrypted,
                                const HttpServerSettings &settings)
{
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
        return qMin(lastInput + settings.readTimeout, since + qint64(settings.readTimeout) * requestDeadlineFactor);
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
        // A plain connection goes back to the listener whole, its next request included; an
        // encrypted one can only be closed, which HTTP allows for an idle connection, and which
        // a client that is about to send its next request then has to repeat.
        return encrypted ? since + bounds.keptAliveMs : since;
    default:
        return g_never;
    }
}

qint64 HttpConnection::deadline(const HttpServerSettings &settings) const
{
    return deadline(state, since, lastInput, bodyBytes, encrypted, settings);
}

void HttpConnection::close(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    qint64 dropped = 0;
    NativeSocket::discardInput(descriptor, &dropped, g_readBeforeClose);
    NativeSocket::closeDescriptor(descriptor);
}
