#include "UserCredentials.h"

#include "Database.h"
#include "UsersManager.h"
#include "WalLogProbe.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QReadWriteLock>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

struct Row
{
    QString username;
    QString password;
    int rights = 0;
    quint64 stamp = 0;
};

struct State
{
    // One reading of the table or one write at a time, so that a stamp given for a write and the
    // login that follows it are one step for everybody else.
    QMutex writer;
    // Guards rows.
    QReadWriteLock lock;
    QHash<qlonglong, Row> rows;
    // Bumped by every write to Users through the program; rows reflect readGeneration.
    std::atomic<quint64> generation{1};
    std::atomic<quint64> readGeneration{0};
    // Bumped by fileChanged.
    std::atomic<quint64> files{1};
    // Stamps are never given twice while the process lives, and sessions do not outlive it.
    quint64 nextStamp = 1;
};

State &state()
{
    static State s;
    return s;
}

thread_local UserCredentials::Login *t_acting = nullptr;

// The state of the live file's write-ahead log when this thread last found the rows current: a
// commit by any connection, another process's too, changes it. The live file's name is asked
// again when the file was changed through the program (its path may have changed with it).
struct SeenLog
{
    quint64 files = 0;
    QByteArray path;
    QByteArray state;
};
thread_local SeenLog t_seenLog;

// Reads the rows anew, under the writer. A row keeps its stamp when it was there before with the
// same name and password and is not renewed; else it gets a new one, and the login acting on this
// thread follows when it stood on the row until now and follow allows it.
bool reload(qlonglong renewed, bool follow)
{
    State &s = state();
    const quint64 generation = s.generation.load();
    QHash<qlonglong, Row> rows;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT idUsers, username, password, permissions FROM Users")))
            return false;
        while (query.next()) {
            Row row;
            row.username = query.value(1).toString();
            row.password = query.value(2).toString();
            row.rights = UsersManager::rights(query.value(3));
            rows.insert(query.value(0).toLongLong(), row);
        }
    }
    UserCredentials::Login *acting = t_acting;
    QWriteLocker locker(&s.lock);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        const auto before = s.rows.constFind(it.key());
        const bool known = before != s.rows.constEnd();
        if (known && it.key() != renewed && before->username == it->username && before->password == it->password &&
            before->username.isNull() == it->username.isNull() && before->password.isNull() == it->password.isNull()) {
            it->stamp = before->stamp;
            continue;
        }
        it->stamp = s.nextStamp++;
        if (follow && known && acting && acting->userId() == it.key() && acting->stamp() == before->stamp)
            acting->follow(it->stamp, it->username);
    }
    s.rows.swap(rows);
    s.readGeneration = generation;
    return true;
}

// Whether the rows are as the file holds them now; reads them anew when not. False when the
// users could not be read.
bool current()
{
    State &s = state();
    SeenLog &seen = t_seenLog;
    const quint64 files = s.files.load();
    if (seen.files != files) {
        seen.files = files;
        seen.path = QFile::encodeName(Database::livePath());
        seen.state.clear();
    }
    // Read before the rows: a commit after it is seen by the next look. Without a log to look at,
    // the rows are read every time.
    const QByteArray log = WalLogProbe::state(seen.path);
    if (!log.isEmpty() && log == seen.state && s.readGeneration.load() == s.generation.load())
        return true;
    QMutexLocker writer(&s.writer);
    if (!reload(0, false))
        return false;
    seen.state = log;
    return true;
}

} // namespace

UserCredentials::Acting::Acting(Login *login) : m_previous(t_acting) { t_acting = login; }

UserCredentials::Acting::~Acting() { t_acting = m_previous; }

int UserCredentials::login(const QString &username, const QString &digest, Match *match)
{
    State &s = state();
    QMutexLocker writer(&s.writer);
    // The engine compares the name and the digest as it stores them; the row it names must then
    // be the one read here with the same name and password, else another process has just
    // changed it and the rows are read again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!reload(0, false))
            return -1;
        qlonglong id = 0;
        {
            Database scope;
            QSqlQuery query(scope.handle());
            query.setForwardOnly(true);
            query.prepare(QStringLiteral("SELECT idUsers FROM Users WHERE username=? AND password=?"));
            query.addBindValue(Database::text(username));
            query.addBindValue(digest);
            if (!query.exec())
                return -1;
            if (!query.next())
                return 0;
            id = query.value(0).toLongLong();
        }
        QReadLocker locker(&s.lock);
        const auto row = s.rows.constFind(id);
        if (row == s.rows.constEnd() || row->username != username || row->password != digest)
            continue;
        *match = Match{id, row->stamp, row->rights, row->username};
        return row->rights;
    }
    return 0;
}

int UserCredentials::rights(const Login &login, QString *username)
{
    State &s = state();
    if (!current())
        return -1;
    // The row's stamp and the login's are read under the lock under which a login follows its
    // own change: never one without the other.
    QReadLocker locker(&s.lock);
    const auto row = s.rows.constFind(login.userId());
    if (row == s.rows.constEnd() || row->stamp != login.stamp())
        return 0;
    if (username)
        *username = row->username;
    return row->rights;
}

bool UserCredentials::write(qlonglong row, bool passwordSet, const std::function<bool()> &write)
{
    State &s = state();
    QMutexLocker writer(&s.writer);
    // The rows as they were before the write, so that its change is told from earlier ones.
    if (s.readGeneration.load() != s.generation.load())
        reload(0, false);
    const bool taken = write();
    ++s.generation;
    if (!reload(passwordSet && taken ? row : 0, true) && taken) {
        // Its change is not known; the row counts as new once it is read.
        QWriteLocker locker(&s.lock);
        s.rows.remove(row);
    }
    return taken;
}

void UserCredentials::fileChanged()
{
    State &s = state();
    QMutexLocker writer(&s.writer);
    ++s.files;
    ++s.generation;
    reload(0, false);
}
