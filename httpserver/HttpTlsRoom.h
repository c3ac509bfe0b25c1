#pragma once

#include "HttpConnection.h"
#include "HttpServerSettings.h"

#include <QBuffer>
#include <QHash>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <functional>

class QSslConfiguration;
class QSslSocket;

// The part of the waiting room that does TLS work, in a thread of its own, so that neither a
// handshake nor the decryption of a head runs on the program's main thread, where the listener
// and the program's own timers are. The waiting room gives it an encrypted connection once the
// client's first byte has come (a silent connection never gets a TLS socket), or a kept-alive one
// between requests; it carries the connection through its handshake, reads its head and hands it
// back once the request has shown (shown()), its socket then in the waiting room's thread. A
// connection whose client goes, whose handshake fails or which passes its deadline() is closed
// here (gone()). What a socket reads from the system while nobody reads it is bounded
// (socketReadBuffer): a client that sends more while its connection waits is slowed by TCP.
class HttpTlsRoom : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<qint64()>;
    // home: the thread that gets the sockets of shown connections back (the waiting room's).
    HttpTlsRoom(const HttpServerSettings &settings, const QSslConfiguration &tls, Clock clock, QThread *home);
    // Closes every connection still held here and ends the thread.
    ~HttpTlsRoom() override;

    // The thread whose sockets these are; the caller moves a kept-alive connection's socket to
    // it before take().
    QThread *thread() { return &m_thread; }
    // Both queued to the room's thread, from any thread. take(): the connection is the room's
    // now (handshaking without a socket, or waitingForHead in its TLS socket). end(): closes the
    // connection of that id if it is still held here; a connection shown or gone meanwhile is
    // not touched.
    void take(const HttpConnection &connection);
    void end(quint64 id);

    // The TLS sockets of this process that exist now, wherever they are (for tests).
    static int socketsAlive();
    // The most that a waiting TLS socket takes from the system, encrypted and decrypted each.
    static constexpr qint64 socketReadBuffer = 16 * 1024;

signals:
    // The connection has shown its request (waitingForThread); its socket is in the home thread.
    void shown(HttpConnection connection);
    // The connection was closed here (its id tells which).
    void gone(HttpConnection connection);

private:
    void takeHere(HttpConnection connection);
    void endHere(quint64 id);
    void look(quint64 id);
    // Reads what the socket has decrypted into the connection's request; false once the client
    // has gone or its handshake failed. *more: the read took all it could, and more may wait.
    bool readHead(HttpConnection &connection, bool *more);
    void close(quint64 id);
    void sweep();
    void closeAll();

    const HttpServerSettings m_settings;
    const QSslConfiguration *m_tls;
    Clock m_clock;
    QThread *m_home;
    QThread m_thread;
    // By id: a descriptor's number may be given out again while the room still holds its record.
    QHash<quint64, HttpConnection> m_held;
    QTimer *m_sweep = nullptr;
    QBuffer m_reader;
    QByteArray m_scratch;
};
