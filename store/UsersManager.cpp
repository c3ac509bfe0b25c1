#include "UsersManager.h"

#include "Database.h"
#include "GlobalsOrder.h"
#include "JsonReply.h"

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QVariant>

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
    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("SELECT permissions FROM Users WHERE username=? AND password=?"));
    query.addBindValue(Database::text(username));
    query.addBindValue(passwordDigest(password));
    if (!query.exec() || !query.next())
        return 0;
    return rights(query.value(0));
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
