#include "UsersManager.h"

#include "Database.h"
#include "GlobalsOrder.h"
#include "JsonReply.h"
#include "SettingsManager.h"

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QVariant>

#include <memory>

UsersManager g_usersManager DALVORAN_INIT_ORDER(GlobalsOrder::Users);

UsersManager::UsersManager(QObject *parent) : QObject(parent) {}

QString UsersManager::passwordDigest(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString defaultAdminPasswordHash() { return UsersManager::passwordDigest(QString()); }

// Ids arrive as text; only a decimal integer may select a row, and only one.
static bool idFrom(const t_GetArray &params, qlonglong *id, QString *error)
{
    bool twice = false;
    const QString text = RequestParams::text(params, "id", QString(), &twice);
    if (twice) {
        *error = QStringLiteral("Invalid id: given twice with different values");
        return false;
    }
    bool ok = false;
    *id = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        *error = QStringLiteral("Invalid id: ") + text;
    return ok;
}

// Rights are a 16-bit number (the login reads the low 16 bits): a wider one would log in with
// rights other than typed, 65791 as the administrator.
static bool withinPermissions(qint64 permissions) { return permissions >= -32768 && permissions <= 65535; }

int UsersManager::checkUser(const QString &username, const QString &password)
{
    return qMax(0, currentRights(username, passwordDigest(password)));
}

namespace {

// Every request of a logged-in browser looks its user up, so the statement is prepared once per
// thread and connection. A replace of the live file closes the connection, which finalizes the
// statement: its next run fails, and it is prepared anew.
struct RightsLookup
{
    QString connection;
    std::unique_ptr<QSqlQuery> query;
};
thread_local RightsLookup t_rightsLookup;

} // namespace

int UsersManager::currentRights(const QString &username, const QString &digest, qlonglong *id)
{
    Database scope;
    const QSqlDatabase db = scope.handle();
    RightsLookup &lookup = t_rightsLookup;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!lookup.query || attempt > 0 || lookup.connection != db.connectionName()) {
            lookup.query.reset();
            auto query = std::make_unique<QSqlQuery>(db);
            query->setForwardOnly(true);
            if (!query->prepare(QStringLiteral("SELECT permissions, idUsers FROM Users WHERE username=? AND password=?")))
                return -1;
            lookup.connection = db.connectionName();
            lookup.query = std::move(query);
        }
        QSqlQuery &query = *lookup.query;
        query.addBindValue(Database::text(username));
        query.addBindValue(digest);
        if (!query.exec())
            continue;
        int result = 0;
        if (query.next()) {
            if (id)
                *id = query.value(1).toLongLong();
            result = rights(query.value(0));
        }
        // Ends the statement's read: the connection must not stay on this snapshot of the file.
        query.finish();
        return result;
    }
    return -1;
}

bool UsersManager::userIdOf(const t_GetArray &params, qlonglong *id)
{
    QString error;
    return idFrom(params, id, &error);
}

QByteArray UsersManager::lockoutRefusal(const QSqlDatabase &db, const QString &kind)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto queryError = [&query] {
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    };
    // The switch as the program reads it once the file is live.
    if (!query.exec(QStringLiteral("SELECT sessionEnabled FROM Settings")))
        return queryError();
    if (!query.next() || !SettingsManager::loginEnabled(query.value(0)))
        return QByteArray();
    // The login takes a user by name and the digest of the password: a row without a name or
    // without a password (NULL, or a text emptied by hand) never matches, whatever its rights.
    if (!query.exec(QStringLiteral("SELECT username, password, permissions FROM Users")))
        return queryError();
    while (query.next()) {
        if (!query.value(0).isNull() && !query.value(1).isNull() && !query.value(1).toString().isEmpty() &&
            rights(query.value(2)) == 255)
            return QByteArray();
    }
    return buildErrorJson(QStringLiteral("Imported file is invalid"),
                          QStringLiteral("The %1 holds no user with full rights (255): nobody could log in to "
                                         "change the configuration.")
                              .arg(kind));
}

int UsersManager::rights(const QVariant &permissions)
{
    const QString text = permissions.toString();
    if (text.isEmpty())
        return 0;
    // Rights are a 16-bit number: a wider stored value counts by its low 16 bits, so 65536 is 0
    // and refused, where the full number would log in with rights that are not read-only.
    return static_cast<quint16>(text.toLongLong());
}

QByteArray UsersManager::getUsersCfg()
{
    Database scope;
    QSqlQuery query(scope.handle());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT idUsers, username, permissions FROM Users;")))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    return JsonReply::rowArray(query);
}

QByteArray UsersManager::addNewUser(const t_GetArray &params)
{
    if (!RequestParams::has(params, "username") || !RequestParams::has(params, "permissions"))
        return buildErrorJson(QStringLiteral("Parameters error"));
    bool twice = false;
    const QString permissionsText = RequestParams::text(params, "permissions", QString(), &twice);
    if (twice)
        return buildErrorJson(QStringLiteral("User save error"),
                              QStringLiteral("Invalid permissions: given twice with different values"));
    bool ok = false;
    const qlonglong permissions = permissionsText.trimmed().toLongLong(&ok, 10);
    if (!ok || !withinPermissions(permissions))
        return buildErrorJson(QStringLiteral("User save error"), QStringLiteral("Invalid permissions: ") + permissionsText);

    const QString username = RequestParams::text(params, "username", QString(), &twice);
    if (twice)
        return buildErrorJson(QStringLiteral("User save error"),
                              QStringLiteral("Invalid username: given twice with different values"));

    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("INSERT INTO USERS (username, permissions)VALUES(?,?)"));
    query.addBindValue(Database::text(username));
    query.addBindValue(permissions);
    if (!query.exec())
        return buildErrorJson(QStringLiteral("User save error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}

QByteArray UsersManager::editUser(const t_GetArray &params)
{
    qlonglong id = 0;
    QString error;
    if (!idFrom(params, &id, &error))
        return buildErrorJson(QStringLiteral("Edit error"), error);
    // No number at all ("abc", absent) is 0, as always; a number not read exactly is refused.
    qint64 permissions = 0;
    if (!RequestParams::exactInteger(params, "permissions", 0, &permissions) || !withinPermissions(permissions))
        return buildErrorJson(QStringLiteral("Edit error"),
                              QStringLiteral("Invalid permissions: ") + RequestParams::text(params, "permissions"));
    bool twice = false;
    const QString username = RequestParams::text(params, "username", QString(), &twice);
    if (twice)
        return buildErrorJson(QStringLiteral("Edit error"),
                              QStringLiteral("Invalid username: given twice with different values"));
    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("UPDATE Users SET username=?, permissions=? WHERE idUsers=?"));
    query.addBindValue(Database::text(username));
    query.addBindValue(permissions);
    query.addBindValue(id);
    if (!query.exec())
        return buildErrorJson(QStringLiteral("Edit error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}

QByteArray UsersManager::setUserPass(const t_GetArray &params)
{
    qlonglong id = 0;
    QString error;
    if (!idFrom(params, &id, &error))
        return buildErrorJson(QStringLiteral("Edit error"), error);
    bool twice = false;
    const QString password = RequestParams::text(params, "password", QString(), &twice);
    if (twice)
        return buildErrorJson(QStringLiteral("Edit error"),
                              QStringLiteral("Invalid password: given twice with different values"));
    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("UPDATE Users SET password=? WHERE idUsers=?"));
    query.addBindValue(passwordDigest(password));
    query.addBindValue(id);
    if (!query.exec())
        return buildErrorJson(QStringLiteral("Edit error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}

QByteArray UsersManager::removeUser(const t_GetArray &params)
{
    qlonglong id = 0;
    QString error;
    if (!idFrom(params, &id, &error))
        return buildErrorJson(QStringLiteral("Query error"), error);
    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("DELETE FROM Users WHERE idUsers = ?"));
    query.addBindValue(id);
    if (!query.exec())
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}
