#pragma once

#include "HttpRequest.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <utility>

class NativeReadiness;

// The connections that no thread serves, held by the listener: new ones until they show their
// request, those that have shown it and wait for a thread, kept-alive ones that a thread handed
// back between requests, and finished or refused ones that drain until their clients close. A
// connection is looked at only when something has come for it, so the idle ones cost nothing.
// Lives in the listener's thread; every descriptor given to it is its own until takeShown().
class HttpWaitingRoom : public QObject
{
    Q_OBJECT
public:
    using LookAtStart = std::function<HttpRequest::Start(const QByteArray &firstBytes)>;
    // lookAtStart tells what a connection's first bytes (at most peekBytes of them) show of its
    // request; silentMs is how long a connection may wait for its request head, and for each
    // piece of a body that has not come far enough to be shown (the read time-out).
    HttpWaitingRoom(LookAtStart lookAtStart, int peekBytes, int silentMs, QObject *parent = nullptr);
    // Closes every connection still held.
    ~HttpWaitingRoom() override;

    // A new connection (keptAlive false), or one kept alive that a thread handed back, waiting
    // since since (ms of HttpConnectionHandler::monotonicMs()). Looked at at once. When the room
    // is full, the connection that has waited longest without showing a request makes room.
    void admit(qintptr descriptor, qint64 since, bool keptAlive);
    // A connection whose reply is done and whose sending side is shut.
    void linger(qintptr descriptor);
    // Answers "503 too many connections" and lingers.
    void refuse(qintptr descriptor);
    // The connection that has waited longest of those that have shown their requests, now the
    // caller's; -1 when none waits.
    qintptr takeShown();
    int shownCount() const;
    // Every connection held, lingering ones too.
    int count() const;
    // Frees up to wanted descriptors, for want of them: connections that have not shown a
    // request for silentForMs or longer, the one that has waited longest first, then lingering
    // ones that have had their reply for a while. How many it freed.
    int makeRoom(int wanted, int silentForMs);

signals:
    // A connection has shown its request.
    void requestShown();
    // A connection was answered "503 too many connections".
    void refused();

private:
    enum class Kind { silent, shown, lingering };
    struct Entry
    {
        Kind kind = Kind::silent;
        bool keptAlive = false;
        // Ordering key in the list of its kind: when it began to wait (silent, lingering) or
        // showed its request (shown), and a sequence number.
        std::pair<qint64, quint64> key;
        // silent: the head is complete, the body is coming; the bytes seen at the last look.
        bool bodyComing = false;
        int seen = 0;
        // When a byte came last; lingering: how many were dropped.
        qint64 lastInput = 0;
        qint64 drained = 0;
    };
    using Order = std::map<std::pair<qint64, quint64>, qintptr>;

    void look(qintptr descriptor);
    void lookAtLingering(qintptr descriptor, Entry &entry);
    void place(qintptr descriptor, Entry entry, Kind kind, qint64 at);
    Order &orderOf(Kind kind);
    // Forgets the connection; closes it unless closeIt is false (the caller owns it now).
    void drop(qintptr descriptor, bool closeIt = true);
    // Refuses a silent connection for want of room: a new one is answered 503, one kept alive
    // between requests is closed (a reply to a request it has not sent would pass for the reply
    // to its next one); either way it is closed at once.
    void refuseSilent(qintptr descriptor, const Entry &entry);
    void sweep();
    void updateSweep();

    LookAtStart m_lookAtStart;
    int m_peekBytes;
    int m_silentMs;
    NativeReadiness *m_readiness;
    QHash<qintptr, Entry> m_entries;
    Order m_silent;
    Order m_shown;
    Order m_lingering;
    quint64 m_sequence = 0;
    // The silent connections whose head is complete and whose body is coming.
    int m_bodyComing = 0;
    QTimer m_sweep;
};
