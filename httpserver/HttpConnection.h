#pragma once

#include "HttpServerSettings.h"

#include <QByteArray>
#include <QMetaType>
#include <QSharedPointer>

class HttpRequest;
class QAbstractSocket;
class QBuffer;
class QSslSocket;

// One connection of the HTTP server, from its accept to its close. It travels by value:
// listener -> handler thread -> listener. Exactly one of them holds it at a time, and only the
// holder changes it or closes it. Within the listener, an encrypted connection that has sent a
// byte is held by the TLS room (HttpTlsRoom, a thread of its own) until its request has shown;
// the waiting room keeps its place in the line meanwhile, and asks the TLS room to end it.
//
// The life of a connection is drawn here and nowhere else. Each state names its owner and its
// bound; deadline() gives the bound, and the waiting room, the pool and HttpGiveWay ask it rather
// than deciding again. A bound only counts time spent waiting on the client: the time a
// connection waits for a free thread is the server's, and a request that has arrived is never
// displaced.
//
//   state            owner     deadline (ms of monotonic time)          what ends it
//   ---------------  --------  ---------------------------------------  ------------------------------------
//   handshaking      listener  since + readTimeout, the whole           its first byte -> the TLS room,
//                    (room,    handshake and head: closed               which makes its TLS socket; TLS
//                    TLS room                                           handshake done -> waitingForHead;
//                    from the                                           failed, client gone -> closed
//                    1st byte)
//   waitingForHead   listener  since + readTimeout, the whole head:     head whole (with the start of its
//                    (TLS room closed                                   body) or refused on its head ->
//                    if TLS)                                            waitingForThread; head whole, body
//                                                                       short -> bodyComing; gone -> closed
//   bodyComing       listener  lastInput + readTimeout, at most         the body's start -> waitingForThread;
//                    (TLS room since + requestDeadlineFactor x          gone -> closed
//                    if TLS)   readTimeout: closed
//   waitingForThread listener  since + newcomerWaitMs: refused          a free thread -> on its way to it
//                    (room)    (503 in plain text, none in TLS)         (owner thread, since -1, no bound)
//                                                                       -> readingHead
//   lingering        listener  since + lingerMs, lastInput +            the client's close
//                              lingerGapMs: closed
//   readingHead      thread    since + headMs: gives way                 head whole -> readingBody or serving
//   readingBody      thread    since + bodyGraceMs + bodyBytes at       body whole -> serving
//                              bodyMinRate: gives way
//   serving          thread    none                                     reply done or refused -> keptAlive,
//                                                                       draining or closing; write failed,
//                                                                       client gone -> closed
//   keptAlive        thread    since: gives way at once                 next byte -> readingHead; giving way
//                                                                       -> listener, waitingForHead (closed
//                                                                       when that fails and nothing comes)
//   closing          thread    at once: gives way                       the close is done (TLS close_notify,
//                                                                       the reply's output) -> closed;
//                                                                       giving way -> closed
//   draining         thread    at once: gives way                       sending side shut, what the client
//                                                                       still sends dropped; its close ->
//                                                                       closed; giving way, or past
//                                                                       Bound::close -> listener, lingering
//   closed           nobody    -                                        -
//
// Giving way (HttpGiveWay decides who, for which shortage): while connections that have shown
// their requests find no thread, a thread's connection past its deadline; while the room is
// full, the newcomer takes the place of the listener's connection (handshaking, waitingForHead,
// bodyComing) that has waited longest, however short its wait; while descriptors run short,
// those silent past headMs (past silentWhenOutMs with none left), then lingering ones. A
// listener's connection that gives way is closed, a new one after a 503 in plain text.
// A thread's own timer holds it to other bounds, whoever waits, and takes them from deadline()
// too: silence (Bound::silence: the head within readTimeout of the hand-over or of the last
// reply, the body within readTimeout of each piece and the request within requestDeadlineFactor
// of them) in readingHead, readingBody and keptAlive, for a reply's output to go out, and for a
// close begun when the client fell silent (closing, readTimeout); the end of a finished
// connection (Bound::close: draining, and a TLS close after a reply) for closeMs at most (and at
// most readTimeout), draining for closeBytes at most. Past them the connection is closed;
// draining goes to lingering.
//
// Every change of state is made by enter(), which asserts that the drawing has the move.
// Every socket ends through close(), whoever holds it (waiting room, TLS room, thread): it
// decides there between an orderly end and a cut, takes what the client sent and shuts the
// sending side on the socket the holder holds before the number is freed, and leaves the record
// closed, or closing (its output still going out), or half-closed (draining, lingering).
// What holds in each state (holdsInvariants(), asserted wherever a record enters a state):
//   every state       no negative body count, and body bytes counted only in readingBody (the
//                     listener bounds a body by silence alone)
//   closed            no descriptor, no TLS socket, no request: nothing is left to close
//   handshaking       a descriptor and a wait on the client (since set); a TLS socket only once
//                     its first byte has come (nothing of TLS is done for a silent connection)
//   waitingForHead,   a descriptor and a wait on the client
//   bodyComing
//   waitingForThread  a descriptor; with a thread, none yet while the connection is on its way
//                     to it, and no wait (since -1). An encrypted one waits in its TLS socket,
//                     which reads nothing more from the system until its reply is written
//                     (HttpTlsHold): what the client sends behind its request, its close
//                     included, waits in the system, and TCP slows the client
//   lingering         a descriptor alone: no TLS socket, no request; what comes is dropped
//   readingHead,      a descriptor and a wait on the client, timed from when the thread took
//   readingBody,      the connection (the way there is the server's time)
//   keptAlive
//   serving           no wait on the client; entered only from readingHead or readingBody, so a
//                     request is served once; nothing reads a request while a reply is written
//                     (the thread asserts both)
//   closing,          no wait on the client: only the close is left
//   draining
//
// Asserted in debug builds and in the sanitizer build, where a broken invariant ends the program
// at its place.
#if !defined(QT_NO_DEBUG) || defined(__SANITIZE_ADDRESS__)
#define HTTP_CONNECTION_ASSERT(cond) ((cond) ? static_cast<void>(0) : qt_assert(#cond, __FILE__, __LINE__))
#else
#define HTTP_CONNECTION_ASSERT(cond) static_cast<void>(0)
#endif

struct HttpConnection
{
    enum class State {
        handshaking,
        waitingForHead,
        bodyComing,
        waitingForThread,
        lingering,
        readingHead,
        readingBody,
        serving,
        keptAlive,
        closing,
        draining,
        closed
    };

    qintptr descriptor = -1;
    // Which connection this is, for the messages between the waiting room and its TLS thread: the
    // number of a closed descriptor is given out again.
    quint64 id = 0;
    State state = State::closed;
    // When the state's wait began: in waitingForThread, the wait for a thread; -1 once a thread
    // has taken it and it is on its way there (no bound: nobody waits on the client).
    qint64 since = -1;
    // When a byte came last (bodyComing, lingering), or, in a thread, when the client was last
    // heard of or the wait for it began (the hand-over, a piece of the body, the last reply).
    qint64 lastInput = 0;
    // readingBody: the body bytes received so far.
    qint64 bodyBytes = 0;
    // When the request being read began (thread): the whole of it is bounded, not only each
    // piece (Bound::silence); -1 while no request is read.
    qint64 requestSince = -1;
    // draining, lingering: the bytes that the client sent after its reply, dropped.
    qint64 drained = 0;
    // More than 0: it has served a request before, and waits for the next one.
    int requestsServed = 0;
    // The request as far as the listener has read it (its head, for a plain connection), and
    // the bytes it read beyond that (the start of the body, or of the next request). The thread
    // goes on from both before it reads the socket, so each byte is read and parsed once.
    QSharedPointer<HttpRequest> request;
    QByteArray input;
    // Thread: a reply (or a refusal, or "100 Continue") is being written, and nothing reads the
    // connection meanwhile.
    bool writing = false;
    // Thread: the client's end came while a request was read or served; the connection ends
    // when that is done, not under its feet.
    bool endPending = false;
    // An encrypted connection's TLS session lives in this socket and cannot be taken out of it:
    // the socket travels with the record, in the thread of its holder, who connects to it and
    // moves it on. Null for a plain connection, which the descriptor alone carries.
    QSslSocket *tls = nullptr;

    // Which of a connection's bounds: the state's own, drawn above (what the listener closes
    // at, and what HttpGiveWay judges a thread's connection by), or the bound of silence that
    // holds whoever waits, wherever the client is waited on: lastInput + readTimeout, and a
    // request begun at requestSince whole within requestDeadlineFactor read time-outs (a
    // thread's own timer; bodyComing's own bound is this one); or the bound of a finished
    // connection's end, which the thread waits for: lastInput + the lesser of readTimeout and
    // closeMs, and passed at once once draining has dropped more than closeBytes.
    enum class Bound { state, silence, close };
    // The end of that bound; a time never reached when the state has none.
    qint64 deadline(const HttpServerSettings &settings, Bound bound = Bound::state) const;
    // Takes bytes the client sent while the listener holds the connection (waitingForHead,
    // bodyComing): the head is parsed as it comes (reader lends the bytes to the parser), the
    // rest kept in input. Returns the state the connection moves to: waitingForThread once the
    // head is whole with the start of its body (or refused on its head), bodyComing while a
    // body's start is missing, its own state otherwise.
    State takeIn(const QByteArray &bytes, bool encrypted, qint64 now, const HttpServerSettings &settings,
                 QBuffer &reader);
    // The fields that the states' invariants speak of (descriptor, tls, request, since,
    // bodyBytes) change through enter() and these, never by a write from outside.
    // A connection just accepted, waiting since at; the room places it in its first state.
    static HttpConnection accepted(qintptr descriptor, qint64 at);
    // The TLS socket that the TLS room has made for it at its first byte.
    void encrypt(QSslSocket *socket);
    // Takes the TLS socket out of the record, for the thread that reads and writes through it.
    QSslSocket *takeTls();
    // A thread hands it back to the listener in that state, waiting since at, held by that
    // descriptor and TLS socket; what the thread was doing goes with the thread.
    void handBack(State next, qint64 at, qintptr held, QSslSocket *socket);
    void setRequest(const QSharedPointer<HttpRequest> &read);
    // The request and the bytes read beyond it go.
    void dropRequest();
    // readingBody: the body bytes received so far.
    void countBody(qint64 bytes);
    // Its socket has ended: nothing is left to close, and the record is closed.
    void end();
    // Every change of state goes through here, whoever holds the record: the move must be one
    // that the drawing above allows (allowed()), and the record must then hold the invariants of
    // its new state; both are asserted. at: when the new state's wait began (-1: none). The body
    // count starts again.
    void enter(State next, qint64 at);
    // Whether the drawing has a move from one state to the other; entering the state a record
    // is in starts its wait again.
    static bool allowed(State from, State to);
    // The record without what it carries (its request and input): what another thread reads of
    // a connection it does not hold. A copy of the request would share it, and the last of its
    // owners, in whichever thread, would delete it with its temporary files.
    HttpConnection outline() const;
    // Whether the record holds the invariants of its state (drawn above).
    bool holdsInvariants() const;
    // The listener's states in which no request has come whole yet (handshaking,
    // waitingForHead, bodyComing): what the listener reads into, and what makes room first.
    static bool awaitsRequest(State state);

    // How a connection's socket ends (close()).
    enum class Close {
        // At once: what is unsent and what the client sent unread are dropped; the client may
        // see a reset. For a reply cut short, and a socket that is no longer connected.
        cut,
        // What the client sent and nobody read is taken first (a little of it), then the socket
        // is closed at once, an end of the stream and not a reset; a TLS socket says no
        // close_notify. The listener's side, which waits on no socket.
        now,
        // Taken first (up to closeBytes): closed with unread bytes, the connection would be
        // reset, and the end of a reply still on its way lost with it. Then the output goes
        // out, for TLS its close_notify, and the socket's own end is awaited (closing). A
        // thread's.
        orderly,
        // After a reply: the sending side is shut and the client's close awaited while what it
        // sends is dropped (halfClosed). A thread's TLS socket ends orderly instead, as a
        // half-close would cut its close_notify; the listener's loses its session (no word of
        // TLS), and a second descriptor keeps the connection. Where the system refuses the
        // half-close, the connection ends as the holder ends one (orderly, now).
        halfClose
    };
    enum class Ended {
        // The record is closed: the descriptor is freed, a TLS socket the record held deleted.
        closed,
        // Its output goes out (the record in closing), and the socket reports its end.
        closing,
        // The sending side is shut; the holder drops what the client sends until it closes
        // (the thread in draining, the listener lingering).
        halfClosed
    };
    // The one way a connection's socket ends, whoever holds it, in the socket's thread: on the
    // socket the holder holds it in (a thread's, which the record does not carry), else the
    // record's TLS socket, else its bare descriptor. It decides here whether the end is orderly:
    // a socket no longer connected is cut. Whatever is taken, drained or shut is taken on that
    // socket while it still holds the number, never after: the number may be a new connection's
    // the moment it is freed. The socket's signals are the caller's to block while its record is
    // locked.
    Ended close(Close how, QAbstractSocket *socket = nullptr);
    // The descriptor that an encrypted connection's socket holds; -1 once the socket has closed
    // it itself (the client gone, the connection failed), when the number may already be a new
    // connection's: nothing reads, drains or shuts down a number that its socket has let go.
    static qintptr descriptorOf(const QAbstractSocket *socket);

    // The whole of one request (line, headers and body) must arrive within this many read
    // time-outs, so a client that sends one byte just before each time-out cannot hold a
    // connection for hours. With the default of 10 s that is one minute, enough for the largest
    // upload on a slow link.
    static constexpr int requestDeadlineFactor = 6;
    // How long, and how much of what the client still sends, the thread waits for a finished
    // connection's end (Bound::close) before the listener takes over or the connection is cut.
    static constexpr int closeMs = 2000;
    static constexpr qint64 closeBytes = 1024 * 1024;
};

Q_DECLARE_METATYPE(HttpConnection)
