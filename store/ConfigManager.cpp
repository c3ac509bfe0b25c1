#include "ConfigManager.h"

#include "ConfigConversion.h"
#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SettingsManager.h"
#include "SqliteTimeLimit.h"
#include "StoredIds.h"
#include "StoredReferences.h"
#include "UploadedDatabase.h"
#include "UserCredentials.h"
#include "UsersManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>


static const QString kTempConnection = QStringLiteral("tempDatabaseCon");

std::atomic<int> ConfigManager::s_uploadTimeLimitMs{10000};

ConfigManager::ConfigManager(QObject *parent) : QObject(parent)
{
    const QString dir = QCoreApplication::applicationDirPath();
    tempDbPath = dir + QStringLiteral("/db_temp.sqlite");
    dbPath = dir + QStringLiteral("/db.sqlite");
}

ConfigManager::~ConfigManager() { closeTempDb(); }

bool ConfigManager::databaseExists() const { return QFile::exists(dbPath); }

bool ConfigManager::openDatabase()
{
    Database::setLivePath(dbPath);
    UserCredentials::fileChanged();
    Database scope;
    return scope.handle().isOpen();
}

void ConfigManager::closeTempDb()
{
    if (!tempDb.isValid())
        return;
    tempDb.close();
    tempDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(kTempConnection);
}

QByteArray ConfigManager::judgeStagedFile()
{
    tempDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kTempConnection);
    tempDb.setDatabaseName(tempDbPath);
    const QByteArray refusal = tempDb.open() ? judged(tempDb, QStringLiteral("database file")) : UploadedDatabase::unopened();
    closeTempDb();
    return refusal;
}

QByteArray ConfigManager::judged(const QSqlDatabase &db, const QString &kind)
{
    QByteArray refusal = StoredIds::refusal(db);
    // Somebody must be able to log in to the configuration as it would go live.
    if (refusal.isEmpty())
        refusal = UsersManager::lockoutRefusal(db, kind);
    if (refusal.isEmpty())
        refusal = StoredReferences::refusal(db, kind);
    return refusal;
}

void ConfigManager::discardTempDb()
{
    closeTempDb();
    UploadedDatabase::removeScratch(tempDbPath);
}

bool ConfigManager::createTempDatabase()
{
    closeTempDb();
    QFile file(tempDbPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.close();
    tempDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kTempConnection);
    tempDb.setDatabaseName(tempDbPath);
    if (!tempDb.open())
        return false;
    return createTables();
}

bool ConfigManager::createTables()
{
    QSqlQuery query(tempDb);
    const QStringList statements =
        QStringList{QStringLiteral("PRAGMA foreign_keys = ON;")} + SchemaCatalogue::schemaStatements() +
        SchemaCatalogue::indexStatements();
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            qDebug() << query.lastError().text();
            return false;
        }
    }
    return true;
}

bool ConfigManager::replaceDatabaseWithTemp()
{
    Database::setLivePath(dbPath);
    const bool renamed = Database::replaceLiveFile(tempDbPath);
    openDatabase();
    // The new file's settings row governs from here on, as after a restart: the login rule, the
    // poll tick and the archive's alignment are the restored (or cleared) configuration's.
    if (renamed)
        g_settings.loadSettings();
    // The logins that the new users no longer back end here, for good.
    UserCredentials::fileChanged();
    return renamed;
}

QByteArray ConfigManager::clearDatabase()
{
    if (!createTempDatabase()) {
        closeTempDb();
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
    }
    const QStringList inserts = {
        QStringLiteral("INSERT INTO Settings (idSettings, archiveVersion, modbusPollInterval, modbusIterDelay, "
                       "sessionEnabled, defaultAppState) VALUES (1, '") +
            SchemaCatalogue::archiveVersion() + QStringLiteral("', 5000, 10, 0, 0)"),
        SchemaCatalogue::defaultAdminInsert(),
        SchemaCatalogue::defaultSmtpInsert(),
    };
    {
        QSqlQuery query(tempDb);
        for (const QString &insert : inserts) {
            if (!query.exec(insert)) {
                const QString details = Database::errorText(query.lastError());
                query.clear();
                closeTempDb();
                return buildErrorJson(QStringLiteral("Unable to insert record"), details);
            }
        }
    }
    closeTempDb();
    if (!replaceDatabaseWithTemp())
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error while replacing temp database"));
    return plainSuccessJson();
}

QByteArray ConfigManager::convertDatabase()
{
    QByteArray reply;
    {
        Database scope;
        reply = ConfigConversion::convert(scope.handle());
    }
    // A file of a release without users gets the default administrator.
    UserCredentials::fileChanged();
    return reply;
}

QByteArray ConfigManager::exportConfig()
{
    QString text = ConfigScript::headerLine(QDateTime::currentDateTime()) + QLatin1Char('\n');
    Database scope;
    QSqlQuery query(scope.handle());
    query.setForwardOnly(true);
    for (const QString &table : ConfigScript::exportedTables()) {
        QStringList columns;
        if (!SchemaCatalogue::columnNames(query, table, &columns) || columns.isEmpty())
            continue;
        QStringList selected;
        for (const QString &column : qAsConst(columns)) {
            QString quoted = column;
            quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
            selected << QLatin1Char('"') + quoted + QLatin1Char('"');
        }
        if (!query.exec(QStringLiteral("SELECT ") + selected.join(QLatin1Char(',')) + QStringLiteral(" FROM ") + table))
            continue;
        QVariantList values;
        while (query.next()) {
            values.clear();
            for (int i = 0; i < columns.size(); ++i)
                values << query.value(i);
            text += ConfigScript::rowLine(table, columns, values) + QLatin1Char('\n');
        }
    }
    return text.toUtf8();
}

bool ConfigManager::backupSnapshot(const QString &target, QString *error)
{
    return Database::snapshotTo(target, error);
}

QByteArray ConfigManager::importSqlScript(QIODevice *device)
{
    if (!createTempDatabase()) {
        discardTempDb();
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
    }
    QByteArray reply;
    if (!tempDb.transaction()) {
        reply = buildErrorJson(QStringLiteral("Database error"), Database::errorText(tempDb.lastError()));
        discardTempDb();
        return reply;
    }
    // The references are judged once the whole script has run, as a database file's are, so
    // that a refusal names the row that breaks one.
    QSqlQuery(tempDb).exec(QStringLiteral("PRAGMA defer_foreign_keys = ON"));
    {
        // A line may hold a query of its own (INSERT ... SELECT), which may never end.
        const SqliteTimeLimit limit(tempDb, s_uploadTimeLimitMs.load());
        if (!limit.isArmed())
            reply = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
        if (reply.isEmpty())
            reply = ConfigScript::runLines(device, tempDb);
        QSqlQuery query(tempDb);
        if (reply.isEmpty()) {
            if (!query.exec(QStringLiteral("SELECT archiveVersion FROM Settings;"))) {
                reply = buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
            } else {
                const QString version = query.next() ? query.value(0).toString() : QString();
                if (!SchemaCatalogue::isArchiveVersionSupported(version))
                    reply = SchemaCatalogue::invalidVersion(version);
            }
        }
        if (reply.isEmpty())
            reply = ConfigScript::completeConfiguration(tempDb);
        if (reply.isEmpty())
            reply = judged(tempDb, QStringLiteral("script"));
    }
    if (reply.isEmpty() && !tempDb.commit())
        reply = buildErrorJson(QStringLiteral("Database error"), Database::errorText(tempDb.lastError()));
    if (!reply.isEmpty()) {
        tempDb.rollback();
        discardTempDb();
        return reply;
    }
    closeTempDb();
    if (!replaceDatabaseWithTemp()) {
        discardTempDb();
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error while replacing temp database"));
    }
    return plainSuccessJson();
}

QByteArray ConfigManager::importDatabaseFile(QIODevice *file)
{
    discardTempDb();
    QByteArray refusal = UploadedDatabase(tempDbPath, s_uploadTimeLimitMs.load()).stage(file);
    // Here the new database is complete and closed at the scratch path, and the live file is as
    // it was: what decides whether a staged configuration may go live at all is asked here,
    // before the refusal is answered and the scratch file discarded.
    if (refusal.isEmpty())
        refusal = judgeStagedFile();
    if (!refusal.isEmpty()) {
        discardTempDb();
        return refusal;
    }
    if (!replaceDatabaseWithTemp()) {
        discardTempDb();
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error while replacing temp database"));
    }
    return plainSuccessJson();
}

QByteArray ConfigManager::importUploadedFile(const QString &fileName, QIODevice *file)
{
    if (file && fileName.endsWith(QLatin1String(".sql")))
        return importSqlScript(file);
    if (file && fileName.endsWith(QLatin1String(".sqlite")))
        return importDatabaseFile(file);
    return buildErrorJson(QStringLiteral("Invalid file"));
}
