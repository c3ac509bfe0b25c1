#pragma once

#include "HttpConnection.h"
#include "HttpServerSettings.h"

// Who gives way when threads, places in the waiting room or descriptors run short, decided here
// and nowhere else: the pool asks it which busy threads give their connections up, the waiting
// room which of its connections make room, the listener what each shortage of descriptors may
// cost, and a thread what its connection does once it has been asked. The rules:
//   - a free thread is always taken before anything gives way (nothing runs short: none gives);
//   - a bound judges only time spent waiting on the client (HttpConnection::deadline());
//   - a request that has arrived, or is being served, is never displaced;
//   - a connection that holds no work (kept alive between requests, a finished reply draining)
//     gives way before it costs a thread that others wait for;
//   - a lingering connection goes only once its client has had time to read its reply.
class HttpGiveWay
{
public:
    enum class Shortage {
        // A thread is free, or can be started: nothing gives way.
        none,
        // No thread can be had (every one busy, or none can start for want of descriptors) while
        // connections that have shown their requests wait: busy threads past their bounds give
        // their connections up.
        threads,
        // The waiting room holds as many as it may: the newcomer takes the place of the one that
        // has waited longest without showing a request, however short that wait.
        places,
        // Free descriptors fall below the reserve kept for what cannot do without one: waiting
        // connections silent past the bound of a head make room.
        descriptors,
        // Not one is left to accept the next connection: those silent for a moment make room.
        noDescriptor
    };

    // A connection's place in the line of those that give way: a lower tier goes first, and
    // within a tier the one whose wait began first. A negative tier keeps its connection.
    struct Place
    {
        int tier = -1;
        qint64 since = 0;
        bool gives() const { return tier >= 0; }
        bool operator<(const Place &other) const
        {
            return tier != other.tier ? tier < other.tier : since < other.since;
        }
    };

    // Where the connection stands, in its state as it is now, when that runs short.
    static Place place(const HttpConnection &connection, Shortage shortage, qint64 now,
                       const HttpServerSettings &settings);
    // Where a connection of the listener that awaits its request (HttpConnection::awaitsRequest())
    // stands, its wait begun at since: what the waiting room knows of one that the TLS room holds.
    static Place placeAwaiting(qint64 since, Shortage shortage, qint64 now, const HttpServerSettings &settings);

    // What a thread asked to give way does with its connection, as it finds it.
    enum class Outcome {
        // Bytes of a request have come (a request that has arrived is never displaced), or,
        // kept alive, its last reply is still on its way out; a closing connection whose reply
        // is still going out is closed all the same.
        keeps,
        // Back to the listener whole, to wait for its next request without a thread.
        handsBack,
        // The lingering close goes on in the listener.
        lingers,
        // Ended unanswered: the client has had its time, or asked nothing.
        closes
    };
    // buffered: bytes the thread holds and has not read; arriving: bytes the system holds for
    // it; unsent: reply output not yet taken by the system; handBackFailed: it was handed back
    // and could not be (no descriptor left to hand it over with).
    static Outcome outcome(HttpConnection::State state, bool buffered, bool arriving, bool unsent,
                           bool handBackFailed = false);

    // A lingering connection has had its reply for this long before it goes for want of
    // descriptors: closed while its client still sends, it would be reset, the reply lost.
    static constexpr qint64 lingerKeptMs = 1000;
    // With no descriptor left to accept the next connection, one that has sent nothing for this
    // long makes room: an honest client sends its request with the handshake, and the clients
    // queued behind a flood of silent connections need the descriptors that these hold.
    static constexpr qint64 silentWhenOutMs = 250;
};
