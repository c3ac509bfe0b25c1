#pragma once

#include <QObject>

class QSslSocket;

// Keeps a TLS socket from reading what the system holds for it, from the moment its request
// has come whole until a thread has written the reply. What follows a request in the same burst
// (the client's close_notify, the end of its stream) would otherwise make the socket close
// itself while the connection waits for a thread: its session gone, the reply could not be sent.
// A plain connection needs none: the listener reads it itself, and only the thread's socket
// ever sees the client's end.
//
// The socket reads from the system only when its descriptor's read notifier fires; held, each
// such event is dropped and the notifier switched off (the socket switches it on again whenever
// it reads from its buffer), so a held socket costs no turn of the event loop. The hold is a
// child of the socket and moves with it from thread to thread.
class HttpTlsHold : public QObject
{
    Q_OBJECT
public:
    static void hold(QSslSocket *socket);
    // The socket reads again, at once what has come meanwhile.
    static void release(QSslSocket *socket);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit HttpTlsHold(QSslSocket *socket);
};
