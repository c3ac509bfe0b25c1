#pragma once

#include "HttpConnection.h"
#include "HttpGiveWay.h"
#include "HttpServerSettings.h"

#include <QBuffer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <utility>

class HttpTlsRoom;
class NativeReadiness;
class QSslConfiguration;
class QSslSocket;

// The connections that no thread serves, held by the listener (the listener's states of
// HttpConnection): new ones until they show their request (an encrypted one through its TLS
// handshake first), those that have shown it and wait for a thread, kept-alive ones that a
// thread handed back between requests, and finished or refused ones that drain until their
// clients close. A connection is looked at only when something has come for it, so the idle
// ones cost nothing; what comes is read once, into the connection's request, and the thread goes
// on from there. Lives in the listener's thread; every connection given to it is its own until
// takeShown(). An encrypted connection is a bare descriptor here until its first byte comes; from
// then on until its request has shown, the TLS room (HttpTlsRoom) holds it in its own thread,
// and the room keeps only its place in the line.
class HttpWaitingRoom : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<qint64()>;
    // tls: the configuration of the connections' TLS, null for plain ones, not owned; the room's
    // TLS room carries an encrypted connection through its handshake in a thread of its own,
    // without a connection thread. clock: ms of monotonic time (HttpConnectionHandler::monotonicMs()),
    // read in the TLS room's thread too.
    HttpWaitingRoom(const HttpServerSettings &settings, const QSslConfiguration *tls, Clock clock,
                    QObject *parent = nullptr);
    // Closes every connection still held.
    ~HttpWaitingRoom() override;

    // A new connection, or one kept alive that a thread handed back (waitingForHead), waiting
    // since connection.since. Looked at at once. When the room is full, the connection that has
    // waited longest without showing a request makes room.
    void admit(HttpConnection connection);
    // A connection whose reply is done and whose sending side is shut.
    void linger(HttpConnection connection);
    // Refuses it, "503 too many connections" on a plain connection, and lingers.
    void refuse(HttpConnection connection);
    // The connection that has waited longest of those that have shown their requests, now the
    // caller's (a TLS socket still in this thread, for the caller to move on); descriptor -1
    // when none waits.
    HttpConnection takeShown();
    int shownCount() const;
    // Every connection held, lingering ones too.
    int count() const;
    // Frees up to wanted places or descriptors, for that shortage: the connections that give way
    // to it (HttpGiveWay), those that have not shown a request first, the one that has waited
    // longest first, then lingering ones. How many it freed.
    int makeRoom(int wanted, HttpGiveWay::Shortage shortage);
    // Holds every wait against its deadline now (a timer does it while connections wait).
    void sweep();

signals:
    // A connection has shown its request.
    void requestShown();
    // A connection was refused for want of a thread.
    void refused();

private:
    struct Entry
    {
        HttpConnection connection;
        // Ordering key in the list of its state: when it began to wait (handshaking,
        // waitingForHead, bodyComing, lingering) or showed its request (waitingForThread), and a
        // sequence number.
        std::pair<qint64, quint64> key;
    };
    using Order = std::map<std::pair<qint64, quint64>, qintptr>;
    // The place in the line of a connection that the TLS room holds (its handshake or its
    // head), from the client's first byte on: the TLS room holds its record, reads it and closes
    // it, and the room knows it by its id alone, its descriptor's number being the TLS room's.
    struct TlsPlace
    {
        std::pair<qint64, quint64> key;
        // It has been served before (kept alive): a refusal would pass for a reply.
        bool servedBefore = false;
    };

    // The TLS room has shown the connection's request, or closed it.
    void tlsShown(HttpConnection connection);
    void tlsGone(const HttpConnection &connection);
    void look(qintptr descriptor);
    void lookAtLingering(qintptr descriptor, Entry &entry);
    // Reads what has come into the connection's request; false when the client has gone. *next:
    // the state it moves to (HttpConnection::takeIn()), which the caller enters. *more: the read
    // took all it could, and more may wait.
    bool readHead(HttpConnection &connection, HttpConnection::State *next, bool *more);
    void place(Entry entry, HttpConnection::State state, qint64 at);
    // Hands the connection to the TLS room.
    void toTlsRoom(Entry entry, HttpConnection::State state);
    // Gives up the place of the connection in the TLS room that has waited longest: the TLS
    // room closes it.
    void refuseInTlsRoom();
    Order &orderOf(HttpConnection::State state);
    // Forgets the connection; closes it unless closeIt is false (the caller holds it now).
    HttpConnection drop(qintptr descriptor, bool closeIt = true);
    // Refuses a silent connection for want of room: a new one is answered 503, one kept alive
    // between requests is closed (a reply to a request it has not sent would pass for the reply
    // to its next one); either way it is closed at once.
    void refuseSilent(qintptr descriptor);
    void updateSweep();

    const HttpServerSettings m_settings;
    // Null for plain connections.
    const QSslConfiguration *m_tls;
    // Does the TLS work of encrypted connections, in a thread of its own; null for plain ones.
    HttpTlsRoom *m_tlsRoom = nullptr;
    Clock m_clock;
    NativeReadiness *m_readiness;
    QHash<qintptr, Entry> m_entries;
    // Those that await their requests here (handshaking, waitingForHead, bodyComing); in the TLS
    // room (by id); those that have shown them (waitingForThread); lingering ones.
    Order m_silent;
    std::map<std::pair<qint64, quint64>, quint64> m_inTlsRoom;
    QHash<quint64, TlsPlace> m_tlsPlaces;
    Order m_shown;
    Order m_lingering;
    quint64 m_sequence = 0;
    quint64 m_lastId = 0;
    int m_bodyComing = 0;
    // Lends a connection's bytes to its request's reader.
    QBuffer m_reader;
    // What one look reads, before it is added to the connection's own bytes: a connection that
    // waits holds only what it has sent.
    QByteArray m_scratch;
    QTimer m_sweep;
};
