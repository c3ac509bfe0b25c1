#include "ConfigManager.h"

#include "ConfigConversion.h"
#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SettingsManager.h"
#include "SqliteTimeLimit.h"
#include "UploadedDatabase.h"
#include "UsersManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <thread>

static const QString kTempConnection = QStringLiteral("tempDatabaseCon");
static const QString kUploadConnection = QStringLiteral("uploadDatabaseCon");
static const QString kCheckConnection = QStringLiteral("uploadCheckCon");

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

// Removes a database file with the journal, WAL and shared-memory files the engine keeps beside it.
static void removeDatabaseFiles(const QString &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

void ConfigManager::discardTempDb()
{
    closeTempDb();
    for (const QString &path : {tempDbPath, rebuildPath()})
        removeDatabaseFiles(path);
}

QString ConfigManager::rebuildPath() const
{
    return tempDbPath + QStringLiteral("-rebuild");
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

namespace {

// Copies from to the file at path; false when a read or a write fails, or when stop is set.
bool copyInto(QIODevice *from, const QString &path, const std::atomic<bool> *stop)
{
    QFile to(path);
    if (!from || !to.open(QIODevice::WriteOnly) || !(from->isSequential() || from->seek(0)))
        return false;
    for (;;) {
        if (stop && stop->load())
            return false;
        const QByteArray chunk = from->read(1 << 20);
        if (chunk.isEmpty())
            break;
        if (to.write(chunk) != chunk.size())
            return false;
    }
    if (!to.flush())
        return false;
    to.close();
    return to.error() == QFileDevice::NoError;
}

// A copy of a file made by a thread of its own, so that the caller's work on the original goes
// on meanwhile. It can be told to give up, and is waited for at the latest when it goes.
class FileCopy
{
public:
    FileCopy(const QString &from, const QString &to)
        : m_thread([this, from, to] {
              QFile source(from);
              m_copied = source.open(QIODevice::ReadOnly) && copyInto(&source, to, &m_stop);
          })
    {
    }
    ~FileCopy()
    {
        stop();
        wait();
    }
    FileCopy(const FileCopy &) = delete;
    FileCopy &operator=(const FileCopy &) = delete;

    void stop() { m_stop = true; }
    // Whether the whole file was copied, once the thread has ended.
    bool wait()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_copied;
    }

private:
    std::atomic<bool> m_stop{false};
    bool m_copied = false;
    std::thread m_thread; // last: it starts once the members it uses are there
};

// The engine's check of an uploaded file where it lies, on a connection and a thread of its own,
// so that the copy's conversion and rebuild go on meanwhile.
class IntegrityCheck
{
public:
    IntegrityCheck(const QString &address, const UploadedDatabase::Bound &bound)
        : m_thread([this, address, bound] {
              {
                  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCheckConnection);
                  db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
                  db.setDatabaseName(address);
                  m_refusal = db.open() ? UploadedDatabase::checkIntact(db, bound)
                                        : buildErrorJson(QStringLiteral("Database error"),
                                                         QStringLiteral("Unable to open the file."));
                  db.close();
              }
              QSqlDatabase::removeDatabase(kCheckConnection);
          })
    {
    }
    ~IntegrityCheck() { wait(); }
    IntegrityCheck(const IntegrityCheck &) = delete;
    IntegrityCheck &operator=(const IntegrityCheck &) = delete;

    // The refusal of a damaged file, or empty, once the check has ended.
    QByteArray wait()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_refusal;
    }

private:
    QByteArray m_refusal;
    std::thread m_thread; // last: it starts once the members it uses are there
};

} // namespace

QByteArray ConfigManager::convertDatabase()
{
    Database scope;
    return ConfigConversion::convert(scope.handle());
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
    const auto *onDisk = qobject_cast<const QFileDevice *>(file);
    const QFileInfo info(onDisk ? onDisk->fileName() : QString());
    const QString path = onDisk && info.isFile() ? info.absoluteFilePath() : QString();
    const QByteArray copyError = buildErrorJson(QStringLiteral("Copy error"), QStringLiteral("Unable to copy config file"));
    const QByteArray unopened = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
    UploadedDatabase::Bound bound;
    std::optional<IntegrityCheck> intact;
    // The copy of the file is the first room the import takes; a rebuild needs more, checked
    // before it starts.
    QByteArray refusal = UploadedDatabase::roomRefusal(tempDbPath, path.isEmpty() ? file->size() : info.size());
    if (!refusal.isEmpty())
        return refusal;
    if (path.isEmpty()) {
        if (!copyInto(file, tempDbPath, nullptr)) {
            discardTempDb();
            return copyError;
        }
        if (!openTempDbOnFile())
            refusal = unopened;
        if (refusal.isEmpty())
            refusal = UploadedDatabase::check(tempDb, &bound);
        if (refusal.isEmpty())
            refusal = UploadedDatabase::checkIntact(tempDb, bound);
    } else {
        // A file on disk is checked where it lies, read only, while a thread of its own copies it
        // to the scratch file: the copy of a large backup then takes no time of its own.
        FileCopy copy(path, tempDbPath);
        // Nothing changes the file while it is checked: the engine takes no locks on it and
        // makes no journal files beside it.
        const QString address = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?immutable=1");
        {
            QSqlDatabase upload = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kUploadConnection);
            upload.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
            upload.setDatabaseName(address);
            refusal = upload.open() ? UploadedDatabase::check(upload, &bound) : unopened;
            upload.close();
        }
        QSqlDatabase::removeDatabase(kUploadConnection);
        if (refusal.isEmpty())
            intact.emplace(address, bound);
        if (!refusal.isEmpty())
            copy.stop();
        const bool copied = copy.wait();
        if (refusal.isEmpty() && !copied)
            refusal = copyError;
        if (refusal.isEmpty() && !openTempDbOnFile())
            refusal = unopened;
    }
    if (refusal.isEmpty())
        refusal = UploadedDatabase::convert(tempDb, &bound);
    const bool rebuilt = refusal.isEmpty() && !UploadedDatabase::isProgramSchema(tempDb);
    if (rebuilt)
        refusal = UploadedDatabase::roomRefusal(tempDbPath, UploadedDatabase::rebuildRoom(tempDb));
    closeTempDb();
    if (rebuilt && refusal.isEmpty()) {
        refusal = UploadedDatabase::rebuild(tempDbPath, rebuildPath(), &bound);
        // The scratch file goes, and the rebuilt one takes its name.
        removeDatabaseFiles(tempDbPath);
        if (refusal.isEmpty() && !QFile::rename(rebuildPath(), tempDbPath))
            refusal = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
    }
    // A damaged file is refused as such, whatever its copy came to.
    const QByteArray damaged = intact ? intact->wait() : QByteArray();
    if (!damaged.isEmpty())
        refusal = damaged;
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

bool ConfigManager::openTempDbOnFile()
{
    tempDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kTempConnection);
    tempDb.setDatabaseName(tempDbPath);
    return tempDb.open();
}

QByteArray ConfigManager::importUploadedFile(const QString &fileName, QIODevice *file)
{
    if (file && fileName.endsWith(QLatin1String(".sql")))
        return importSqlScript(file);
    if (file && fileName.endsWith(QLatin1String(".sqlite")))
        return importDatabaseFile(file);
    return buildErrorJson(QStringLiteral("Invalid file"));
}
