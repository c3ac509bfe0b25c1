/*
 * Stages an uploaded configuration script in a fresh scratch SQLite file. stage clears whatever an
 * earlier import left at the path, then creates the program's empty schema on a connection with a
 * fixed name. It runs the script's lines and the checks in one transaction, then closes the
 * connection. On any refusal it removes the scratch files again.
 */
#include "UploadedScript.h"

#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SqliteTimeLimit.h"
#include "StagedConfiguration.h"
#include "UploadedDatabase.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

const QString kScriptConnection = QStringLiteral("uploadScriptCon");

QByteArray scratchNotCreated()
{
    return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
}

} // namespace

UploadedScript::UploadedScript(const QString &scratchPath, int timeLimitMs)
    : m_scratchPath(scratchPath), m_timeLimitMs(timeLimitMs)
{
}

UploadedScript::~UploadedScript() { closeScratch(); }

QByteArray UploadedScript::stage(QIODevice *device)
{
    // Cleared first so that createScratch builds on a new file rather than on tables an earlier
    // import left there.
    UploadedDatabase::removeScratch(m_scratchPath);
    QByteArray refusal = createScratch() ? run(device) : scratchNotCreated();
    // Closed before the files are removed on refusal or handed over on success, so that no
    // connection still holds them.
    closeScratch();
    if (!refusal.isEmpty())
        UploadedDatabase::removeScratch(m_scratchPath);
    return refusal;
}

bool UploadedScript::createScratch()
{
    m_scratch = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kScriptConnection);
    m_scratch.setDatabaseName(m_scratchPath);
    if (!m_scratch.open())
        return false;
    QSqlQuery query(m_scratch);
    return SchemaCatalogue::createSchema(query);
}

void UploadedScript::closeScratch()
{
    if (!m_scratch.isValid())
        return;
    m_scratch.close();
    // The handle is dropped before removeDatabase, which would otherwise find the named connection
    // still in use.
    m_scratch = QSqlDatabase();
    QSqlDatabase::removeDatabase(kScriptConnection);
}

QByteArray UploadedScript::run(QIODevice *device)
{
    if (!m_scratch.transaction())
        return buildErrorJson(QStringLiteral("Database error"), Database::errorText(m_scratch.lastError()));
    // The references are judged once the whole script has run, as a database file's are.
    QSqlQuery(m_scratch).exec(QStringLiteral("PRAGMA defer_foreign_keys = ON"));
    QByteArray refusal;
    {
        // A line may hold a query of its own (INSERT ... SELECT), which may never end.
        const SqliteTimeLimit limit(m_scratch, m_timeLimitMs);
        // When the limit cannot be set, the script is refused rather than run without a bound.
        if (!limit.isArmed())
            refusal = scratchNotCreated();
        if (refusal.isEmpty())
            refusal = ConfigScript::runLines(device, m_scratch);
        if (refusal.isEmpty())
            refusal = StagedConfiguration::versionRefusal(m_scratch, [](const QString &error) {
                return buildErrorJson(QStringLiteral("Query error"), error);
            });
        if (refusal.isEmpty())
            refusal = ConfigScript::completeConfiguration(m_scratch);
        if (refusal.isEmpty())
            refusal = StagedConfiguration::refusal(m_scratch, QStringLiteral("script"));
    }
    if (refusal.isEmpty() && !m_scratch.commit())
        refusal = buildErrorJson(QStringLiteral("Database error"), Database::errorText(m_scratch.lastError()));
    // Any refusal, a failed commit included, undoes the transaction before stage removes the
    // files.
    if (!refusal.isEmpty())
        m_scratch.rollback();
    return refusal;
}
