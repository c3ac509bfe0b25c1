#include "UsersManager.h"

#include "Database.h"
#include "GlobalsOrder.h"
#include "JsonReply.h"
#include "SettingsManager.h"
#include "UserCredentials.h"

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

// Runs a prepared statement; false, with the engine's text in error, when it fails.
static bool executed(QSqlQuery &query, QString *error)
{
    if (query.exec())
        return true;
    *error = Database::errorText(query.lastError());
    return false;
}

int UsersManager::checkUser(const QString &username, const QString &password)
{
    UserCredentials::Match match;
    return qMax(0, UserCredentials::login(username, passwordDigest(password), &match));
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
    // The login takes a user by name and compares the password field with the digest of the
    // typed password: a row without a name, or whose field has another form than the digest's
    // (NULL, emptied, in clear, in upper case, cut short), never matches, whatever its rights.
    if (!query.exec(QStringLiteral("SELECT typeof(username), typeof(password), password, permissions FROM Users")))
        return queryError();
    bool withPassword = false;
    while (query.next()) {
        if (query.value(0).toString() != QLatin1String("text") || query.value(1).toString() != QLatin1String("text") ||
            rights(query.value(3)) != 255)
            continue;
        const QString password = query.value(2).toString();
        if (isDigestForm(password))
            return QByteArray();
        withPassword = withPassword || !password.isEmpty();
    }
    const QString why = withPassword
                            ? QStringLiteral("The %1 holds no user with full rights (255) whose password field a login "
                                             "can match (the 64 lower-case hexadecimal characters of a SHA-256 digest): "
                                             "nobody could log in to change the configuration.")
                            : QStringLiteral("The %1 holds no user with full rights (255): nobody could log in to "
                                             "change the configuration.");
    return buildErrorJson(QStringLiteral("Imported file is invalid"), why.arg(kind));
}

bool UsersManager::isDigestForm(const QString &field)
{
    if (field.size() != 64)
        return false;
    for (const QChar c : field) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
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

QByteArray UsersManager::addNewUser(const Edit &edit)
{
    if (!edit.refusal.isEmpty())
        return edit.refusal;
    QString error;
    const bool taken = UserCredentials::write(0, false, [&] {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("INSERT INTO USERS (username, permissions)VALUES(?,?)"));
        query.addBindValue(Database::text(edit.username));
        query.addBindValue(edit.permissions);
        return executed(query, &error);
    });
    return taken ? plainSuccessJson() : buildErrorJson(QStringLiteral("User save error"), error);
}

QByteArray UsersManager::editUser(const Edit &edit)
{
    if (!edit.refusal.isEmpty())
        return edit.refusal;
    QString error;
    // A new name is a new credential: the row's other logins end, the acting one goes on.
    const bool taken = UserCredentials::write(edit.id, false, [&] {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("UPDATE Users SET username=?, permissions=? WHERE idUsers=?"));
        query.addBindValue(Database::text(edit.username));
        query.addBindValue(edit.permissions);
        query.addBindValue(edit.id);
        return executed(query, &error);
    });
    return taken ? plainSuccessJson() : buildErrorJson(QStringLiteral("Edit error"), error);
}

QByteArray UsersManager::setUserPass(const Edit &edit)
{
    if (!edit.refusal.isEmpty())
        return edit.refusal;
    QString error;
    // A password set, even the one the row had, ends every other login of the row.
    const bool taken = UserCredentials::write(edit.id, true, [&] {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("UPDATE Users SET password=? WHERE idUsers=?"));
        query.addBindValue(passwordDigest(edit.password));
        query.addBindValue(edit.id);
        return executed(query, &error);
    });
    return taken ? plainSuccessJson() : buildErrorJson(QStringLiteral("Edit error"), error);
}

QByteArray UsersManager::removeUser(const Edit &edit)
{
    if (!edit.refusal.isEmpty())
        return edit.refusal;
    QString error;
    const bool taken = UserCredentials::write(edit.id, false, [&] {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("DELETE FROM Users WHERE idUsers = ?"));
        query.addBindValue(edit.id);
        return executed(query, &error);
    });
    return taken ? plainSuccessJson() : buildErrorJson(QStringLiteral("Query error"), error);
}
