#pragma once

#include <QString>

#include <functional>

// The stored users as the logins of the browser sessions hold them.
//
// A login belongs to one row of Users: it holds the row's id and the row's credential stamp, a
// number that no other row and no later state of the row ever gets again in this process. A row
// gets a new stamp whenever its name or password changes, by a call, an import, a clear or
// another process writing the file, and whenever a call sets its password. A login stands while
// its row is there with its stamp: once ended it stays ended, whatever the row holds later (the
// user re-created, a name or password given back, an older file imported). The rights are the
// row's as they are now.
//
// Every request of a logged-in browser asks here, so the rows are kept in memory and read again
// only when they may have changed: the program's own writes say so, and the state of the live
// file's write-ahead log (WalLogProbe) tells of a commit by any connection, another process's
// too.
class UserCredentials
{
public:
    // A login as a session holds it.
    class Login
    {
    public:
        virtual ~Login() = default;
        virtual qlonglong userId() const = 0;
        virtual quint64 stamp() const = 0;
        // The login's own call changed its row's name or password: it goes on with these.
        virtual void follow(quint64 stamp, const QString &username) = 0;
    };

    // While it lives, the calls of this thread are made by login: a change of its own row that it
    // makes while it stands keeps it logged in, however many of its calls are under way.
    class Acting
    {
    public:
        explicit Acting(Login *login);
        ~Acting();
        Acting(const Acting &) = delete;
        Acting &operator=(const Acting &) = delete;

    private:
        Login *m_previous;
    };

    // What a login gets: its row, the row's stamp and name, and its rights (0: refused).
    struct Match
    {
        qlonglong id = 0;
        quint64 stamp = 0;
        int rights = 0;
        QString username;
    };

    // The login of a name and the digest of a password: the rights, 0 when refused, -1 when the
    // users could not be read.
    static int login(const QString &username, const QString &digest, Match *match);

    // The rights that the login's row gives it now: 0 when the login no longer stands, -1 when
    // the users could not be read (the login is left as it is). username receives the row's name.
    static int rights(const Login &login, QString *username = nullptr);

    // A write to Users through the program: write runs it and says whether it was taken.
    // passwordSet: the write set the password of row, which then gets a new stamp even when the
    // digest is the one it had. Every other row is judged by its name and password.
    static bool write(qlonglong row, bool passwordSet, const std::function<bool()> &write);

    // The live file was replaced or converted (import, clear): every row is read anew and keeps
    // its stamp only with the same id, name and password as before. The caller holds no Database
    // scope.
    static void fileChanged();
};
