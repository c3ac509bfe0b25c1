#pragma once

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
    // Rights are a 16-bit number (the login reads the low 16 bits): a wider one would log in with
    // rights other than typed, 65791 as the administrator. The calls take no other.
    static constexpr qint64 MinPermissions = -32768;
    static constexpr qint64 MaxPermissions = 65535;

    // What a user call writes, read and checked; refusal: the reply to a request that could not
    // be read, which the call answers without touching the table.
    struct Edit
    {
        QByteArray refusal;
        qlonglong id = 0;       // the row: an edit, a password, a removal
        QString username;       // an addition, an edit
        qint64 permissions = 0; // an addition, an edit: within MinPermissions..MaxPermissions
        QString password;       // a password, in clear
    };
    // The writes end the logins that they no longer back (UserCredentials).
    QByteArray getUsersCfg();                 // "cfg_getUsersCfg"
    QByteArray addNewUser(const Edit &edit);  // "cfg_addNewUser"
    QByteArray editUser(const Edit &edit);    // "cfg_editUser"
    QByteArray setUserPass(const Edit &edit); // "cfg_setUserPass"
    QByteArray removeUser(const Edit &edit);  // "cfg_removeUser"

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
