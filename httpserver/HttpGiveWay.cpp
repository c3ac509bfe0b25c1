#include "HttpGiveWay.h"

namespace {

using State = HttpConnection::State;

} // namespace

HttpGiveWay::Place HttpGiveWay::place(const HttpConnection &connection, Shortage shortage, qint64 now,
                                      const HttpServerSettings &settings)
{
    Place place;
    place.since = connection.since;
    switch (shortage) {
    case Shortage::none:
        break;
    case Shortage::threads:
        // Only what holds a thread can free one, and only past its bound: serving, and on its
        // way to a thread, have none.
        if (now < connection.deadline(settings))
            break;
        switch (connection.state) {
        case State::readingHead:
        case State::readingBody:
            // Slow clients first, the one that has waited longest on its client first.
            place.tier = 0;
            break;
        case State::closing:
        case State::draining:
            place.tier = 1;
            break;
        case State::keptAlive:
            // It loses nothing: it waits for its next request in the listener.
            place.tier = 2;
            break;
        default:
            break;
        }
        break;
    case Shortage::places:
    case Shortage::descriptors:
    case Shortage::noDescriptor:
        if (HttpConnection::awaitsRequest(connection.state))
            return placeAwaiting(connection.since, shortage, now, settings);
        if (shortage != Shortage::places && connection.state == State::lingering
            && connection.since <= now - lingerKeptMs)
            place.tier = 1;
        break;
    }
    return place;
}

HttpGiveWay::Place HttpGiveWay::placeAwaiting(qint64 since, Shortage shortage, qint64 now,
                                             const HttpServerSettings &settings)
{
    Place place;
    place.since = since;
    // Closed at once, a connection is reset when its request comes after all: short of
    // descriptors, only one that has waited a while goes, when its client has most likely
    // nothing to send. Short of places, the one that has waited longest goes, however short
    // its wait.
    const qint64 silentForMs = shortage == Shortage::descriptors ? settings.bounds.headMs : silentWhenOutMs;
    if (shortage == Shortage::places
        || ((shortage == Shortage::descriptors || shortage == Shortage::noDescriptor) && since <= now - silentForMs))
        place.tier = 0;
    return place;
}

HttpGiveWay::Outcome HttpGiveWay::outcome(HttpConnection::State state, bool buffered, bool arriving, bool unsent,
                                          bool handBackFailed)
{
    switch (state) {
    case State::keptAlive:
        // Its next request, as far as it has come, goes back with it only from the system's
        // buffer: what the thread has read already, or a reply still going out, stays here.
        if (buffered || unsent)
            return Outcome::keeps;
        if (!handBackFailed)
            return Outcome::handsBack;
        return arriving ? Outcome::keeps : Outcome::closes;
    case State::readingHead:
    case State::readingBody:
        // Bytes that the client has sent but the thread has not read yet are a request on its
        // way: a connection whose request has arrived is never cut, however slow its start was.
        return buffered || arriving ? Outcome::keeps : Outcome::closes;
    case State::draining:
        return Outcome::lingers;
    default:
        return Outcome::closes;
    }
}
