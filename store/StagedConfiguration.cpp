/*
 * Gathers the checks a staged configuration must pass before it goes live. versionRefusal reads
 * the archive version from the Settings row and hands a read failure to the caller's callback.
 * refusal runs the id, login and reference rules in that order and returns the first refusal, so
 * no later rule runs once one fails.
 */
#include "StagedConfiguration.h"

#include "Database.h"
#include "SchemaCatalogue.h"
#include "StoredIds.h"
#include "StoredReferences.h"
#include "UsersManager.h"

#include <QSqlQuery>

QByteArray StagedConfiguration::versionRefusal(const QSqlDatabase &db,
                                               const std::function<QByteArray(const QString &)> &unreadable)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT archiveVersion FROM Settings;")))
        return unreadable(Database::errorText(query.lastError()));
    // With no Settings row the version is an empty string, judged like any other.
    const QString version = query.next() ? query.value(0).toString() : QString();
    return SchemaCatalogue::isArchiveVersionSupported(version) ? QByteArray()
                                                               : SchemaCatalogue::invalidVersion(version);
}

QByteArray StagedConfiguration::refusal(const QSqlDatabase &db, const QString &kind)
{
    QByteArray refusal = StoredIds::refusal(db);
    // Somebody must be able to log in to the configuration as it would go live.
    if (refusal.isEmpty())
        refusal = UsersManager::lockoutRefusal(db, kind);
    if (refusal.isEmpty())
        refusal = StoredReferences::refusal(db, kind);
    return refusal;
}
