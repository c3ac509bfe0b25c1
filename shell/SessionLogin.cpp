/*
 * Keeps a browser session's login in the session's own map under four keys and reads it back. A
 * session counts as logged in exactly when the user id key is present, whatever the other keys
 * hold.
 */
#include "SessionLogin.h"

#include <QTime>
#include <QUrl>

namespace {

// Shared by every session, so that a session's map holds no copy of its own of the key texts.
const QByteArray kUsername("username");
const QByteArray kLoginTime("logintime");
const QByteArray kUserId("userId");
const QByteArray kStamp("stamp");

} // namespace

bool SessionLogin::isLoggedIn() const { return m_session.contains(kUserId); }

void SessionLogin::start(const UserCredentials::Match &match)
{
    m_session.set(kUsername, match.username);
    m_session.set(kLoginTime, QTime::currentTime());
    m_session.set(kUserId, match.id);
    m_session.set(kStamp, match.stamp);
}

// Passes this handle to UserCredentials, which reads the row through userId() and stamp() below.
int SessionLogin::rights() const { return UserCredentials::rights(*this); }

QString SessionLogin::username() const { return m_session.get(kUsername).toString(); }

qlonglong SessionLogin::userId() const { return m_session.get(kUserId).toLongLong(); }

quint64 SessionLogin::stamp() const { return m_session.get(kStamp).toULongLong(); }

// Only the stamp and the name change; the user id and the login time keep what start() gave them.
void SessionLogin::follow(quint64 stamp, const QString &username)
{
    m_session.set(kStamp, stamp);
    m_session.set(kUsername, username);
}

HttpCookie SessionLogin::userCookie(const QString &username)
{
    return HttpCookie("user", QUrl::toPercentEncoding(username), 0, "/");
}
