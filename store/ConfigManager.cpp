/*
 * Manages the live file and the scratch file, both beside the executable. clearDatabase builds the
 * schema and default rows in the scratch file over the "tempDatabaseCon" connection, closes it,
 * and replaceDatabaseWithTemp renames it over the live file, reopens the live connection and
 * reloads settings and logins. Imports remove any old scratch file, let a staging class build and
 * judge a new one, and putInPlace swaps it in or discards it. convertDatabase and exportConfig
 * work on the live file through a Database scope.
 */
#include "ConfigManager.h"

#include "ConfigConversion.h"
#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SettingsManager.h"
#include "UploadedDatabase.h"
#include "UploadedScript.h"
#include "UserCredentials.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>


static const QString kTempConnection = QStringLiteral("tempDatabaseCon");

// Ten seconds by default; atomic and loaded once at the start of each import, so a change applies
// from the next upload.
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
    // The handle is reset before removeDatabase because Qt's removeDatabase expects no
    // QSqlDatabase copy of the connection to remain.
    if (!tempDb.isValid())
        return;
    tempDb.close();
    tempDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(kTempConnection);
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
    // Truncating leaves an empty file, so SQLite starts a new database instead of reusing what an
    // earlier build left.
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
    if (SchemaCatalogue::createSchema(query))
        return true;
    qDebug() << query.lastError().text();
    return false;
}

bool ConfigManager::replaceDatabaseWithTemp()
{
    Database::setLivePath(dbPath);
    const bool renamed = Database::replaceLiveFile(tempDbPath);
    // Reopens the live connection whether or not the rename worked, so it then stands on the new
    // file or the old one.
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
        // The connection may already be added here (the open or the schema failed), so it is
        // closed before answering.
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
        // The query lives in this block so it is gone before closeTempDb removes the connection;
        // on the early return clear releases it for the same reason.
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
        // A table that is missing, or whose columns cannot be read, is skipped, as is one whose
        // SELECT fails; the script then holds no lines for it.
        if (!SchemaCatalogue::columnNames(query, table, &columns) || columns.isEmpty())
            continue;
        QStringList selected;
        for (const QString &column : qAsConst(columns)) {
            QString quoted = column;
            // Each column name is quoted with its double quotes doubled, so a"b is selected as
            // "a""b".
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
    // A scratch file left by an earlier attempt is removed before staging writes into tempDbPath.
    discardTempDb();
    return putInPlace(UploadedScript(tempDbPath, s_uploadTimeLimitMs.load()).stage(device));
}

QByteArray ConfigManager::importDatabaseFile(QIODevice *file)
{
    discardTempDb();
    return putInPlace(UploadedDatabase(tempDbPath, s_uploadTimeLimitMs.load()).stage(file));
}

QByteArray ConfigManager::putInPlace(const QByteArray &refusal)
{
    // An empty reply from staging means the scratch file passed; any other is returned as it is
    // once the scratch file is removed.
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
    // The suffix test is case-sensitive, so "cfg.SQL" is refused, and a null device is refused
    // whatever its name.
    if (file && fileName.endsWith(QLatin1String(".sql")))
        return importSqlScript(file);
    if (file && fileName.endsWith(QLatin1String(".sqlite")))
        return importDatabaseFile(file);
    return buildErrorJson(QStringLiteral("Invalid file"));
}
