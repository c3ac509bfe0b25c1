#pragma once

#include <QByteArray>
#include <QtGlobal>

// The socket calls that Qt's sockets do not offer, for the HTTP server: accepting with the cause
// of a failure told apart; a half-close, so that a client sees the end of a reply while the
// server still reads (and discards) what the client keeps sending; closing and duplicating
// descriptors that no Qt socket holds; a look at what a client has sent without taking it; and a
// listen queue longer than Qt's.
class NativeSocket
{
public:
    enum class Accepted {
        connection,       // *descriptor holds the new connection (non-blocking, close-on-exec)
        none,             // no connection is waiting
        outOfDescriptors, // one is waiting, but the process or the system has no descriptor left
        failed            // one was lost (aborted before it was taken, refused by the system)
    };
    static Accepted accept(qintptr listening, qintptr *descriptor);
    // Ends the sending direction of the connection (the peer reads end-of-file after the data
    // already sent); the receiving direction stays open. False when the system refused it.
    static bool shutdownWrite(qintptr descriptor);
    // Closes a descriptor that is owned by nobody else.
    static void closeDescriptor(qintptr descriptor);
    // A second descriptor of the same connection (close-on-exec), which outlives the closing of
    // the first one; -1 when none is left.
    static qintptr duplicate(qintptr descriptor);
    // Copies up to maxBytes of what the peer has sent and the socket holds, without taking them
    // from it and without waiting. False when the peer has closed or the connection has failed.
    static bool peek(qintptr descriptor, QByteArray *bytes, int maxBytes);
    // Takes up to maxBytes of what the peer has sent and appends them to *bytes, without waiting.
    // False once the peer has closed (nothing more will come) or the connection has failed.
    static bool receive(qintptr descriptor, QByteArray *bytes, int maxBytes);
    // The bytes that the peer has sent and nobody has read yet; -1 when that cannot be told.
    static qint64 pendingBytes(qintptr descriptor);
    // Waits up to timeoutMs until the system takes more output for the connection, or the
    // connection has failed (the next write tells why). Reads nothing: what the peer sends
    // meanwhile, its close included, stays for later. False when the time ran out.
    static bool waitWritable(qintptr descriptor, int timeoutMs);
    // Hands bytes to the system without waiting; true when it took all of them.
    static bool sendNow(qintptr descriptor, const QByteArray &bytes);
    // Reads and drops what the peer has sent, without waiting and at most about maxBytes of it;
    // adds the count to *bytes. False once the peer has closed or the connection has failed.
    static bool discardInput(qintptr descriptor, qint64 *bytes, qint64 maxBytes);
    // Sets the length of the queue of connections that the system accepts for a listening
    // socket while the program has not taken them yet (Linux caps it at net.core.somaxconn).
    static bool setListenBacklog(qintptr descriptor, int backlog);
};
