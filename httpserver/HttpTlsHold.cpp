#include "HttpTlsHold.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QSslSocket>

namespace {

// The notifiers that tell the socket that the system holds bytes (or the end of the stream)
// for it: those of the plain socket under its TLS.
QList<QSocketNotifier *> readNotifiers(QSslSocket *socket)
{
    QList<QSocketNotifier *> found;
    for (QSocketNotifier *notifier : socket->findChildren<QSocketNotifier *>()) {
        if (notifier->type() == QSocketNotifier::Read)
            found << notifier;
    }
    return found;
}

} // namespace

HttpTlsHold::HttpTlsHold(QSslSocket *socket) : QObject(socket) {}

void HttpTlsHold::hold(QSslSocket *socket)
{
    if (socket->findChild<HttpTlsHold *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    auto *hold = new HttpTlsHold(socket);
    for (QSocketNotifier *notifier : readNotifiers(socket)) {
        notifier->installEventFilter(hold);
        notifier->setEnabled(false);
    }
}

void HttpTlsHold::release(QSslSocket *socket)
{
    HttpTlsHold *hold = socket->findChild<HttpTlsHold *>(QString(), Qt::FindDirectChildrenOnly);
    if (!hold)
        return;
    delete hold;
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    for (QSocketNotifier *notifier : readNotifiers(socket))
        notifier->setEnabled(true);
}

bool HttpTlsHold::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::SockAct)
        return false;
    static_cast<QSocketNotifier *>(watched)->setEnabled(false);
    return true;
}
