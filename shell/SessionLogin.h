#pragma once

#include "HttpCookie.h"
#include "HttpSession.h"
#include "UserCredentials.h"

#include <QString>

// The login that a browser session holds: the user row it belongs to and that row's credential
// stamp (UserCredentials), with the user's name and the time of the login. The handle shares the
// session's data, so what it follows is seen by every request of the session.
class SessionLogin : public UserCredentials::Login
{
public:
    explicit SessionLogin(const HttpSession &session) : m_session(session) {}

    bool isLoggedIn() const;
    // Ties the session to the row that the login matched.
    void start(const UserCredentials::Match &match);
    // The rights that the row gives the session now: 0 when its login no longer stands, -1 when
    // the users could not be read.
    int rights() const;
    QString username() const;

    qlonglong userId() const override;
    quint64 stamp() const override;
    void follow(quint64 stamp, const QString &username) override;

    // The cookie "user" that tells the pages who is logged in. Its value is the name
    // percent-encoded as a URI component, so that no name adds an attribute or a header line.
    static HttpCookie userCookie(const QString &username);

private:
    HttpSession m_session;
};
