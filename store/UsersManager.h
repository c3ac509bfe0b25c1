#pragma once

#include "RequestParams.h"

#include <QByteArray>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

// The user accounts of the browser interface and the login check. Passwords are kept and
// compared only as digests.
class UsersManager : public QObject
{
    Q_OBJECT
public:
    explicit UsersManager(QObject *parent = nullptr);

    // The user's permissions as a 16-bit number, 0 when the login is refused (also on a database
    // error). A session logs in through UserCredentials, which keeps the row it belongs to.
    int checkUser(const QString &username, const QString &password);
    // The writes end the logins that they no longer back (UserCredentials).
    QByteArray getUsersCfg();                         // "cfg_getUsersCfg"
    QByteArray addNewUser(const t_GetArray &params);  // "cfg_addNewUser"
    QByteArray editUser(const t_GetArray &params);    // "cfg_editUser"
    QByteArray setUserPass(const t_GetArray &params); // "cfg_setUserPass"
    QByteArray removeUser(const t_GetArray &params);  // "cfg_removeUser"

    // 64 lowercase hexadecimal characters of the SHA-256 of the password's UTF-8 bytes.
    static QString passwordDigest(const QString &password);
    // The rights that a stored permissions value gives at login: a 16-bit number, 0 for none.
    static int rights(const QVariant &permissions);
    // Whether a password field has the form of passwordDigest, the only one a login can match.
    static bool isDigestForm(const QString &field);
    // Whether a configuration about to be taken (db, the imported tables) lets somebody in: empty
    // when its login is off or a user with full rights has a name and a password field of the
    // digest's form, else the refusal, saying why, naming the kind of file ("script", "database
    // file").
    static QByteArray lockoutRefusal(const QSqlDatabase &db, const QString &kind);
};

// The digest of the empty password, which the default administrator starts with.
QString defaultAdminPasswordHash();

extern UsersManager g_usersManager;
