#include "ConfigManager.h"

#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SettingsManager.h"
#include "SqliteTimeLimit.h"
#include "UploadedDatabase.h"
#include "UsersManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <thread>

static const QString kTempConnection = QStringLiteral("tempDatabaseCon");
static const QString kUploadConnection = QStringLiteral("uploadDatabaseCon");
static const QString kCheckConnection = QStringLiteral("uploadCheckCon");
static const QString kArchiveVersion = QStringLiteral("0.1.2");

std::atomic<int> ConfigManager::s_uploadTimeLimitMs{10000};

ConfigManager::ConfigManager(QObject *parent) : QObject(parent)
{
    const QString dir = QCoreApplication::applicationDirPath();
    tempDbPath = dir + QStringLiteral("/db_temp.sqlite");
    dbPath = dir + QStringLiteral("/db.sqlite");
}

ConfigManager::~ConfigManager() { closeTempDb(); }

const QStringList &ConfigManager::schemaStatements()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE Devices (idDevices integer PRIMARY KEY DEFAULT (null), name VARCHAR(50) DEFAULT (null), "
                       "type VARCHAR(20) DEFAULT (null), ModbusId SMALLINT DEFAULT (null), ModbusReadFunction SMALLINT DEFAULT 3, "
                       "MqttTopic VARCHAR(500) DEFAULT (null), MqttFormat VARCHAR(20) DEFAULT (null), "
                       "MqttMapping VARCHAR(50000) DEFAULT (null), connectionType VARCHAR(15) DEFAULT (null), "
                       "idOfConnection int DEFAULT (null), paramModTimestamp timestamp DEFAULT (null), isActive BOOL DEFAULT 1)"),
        QStringLiteral("CREATE TABLE ReadIterations (idReadIterations INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                       "regAddr SMALLINT NOT NULL, valuesCnt SMALLINT NOT NULL, regType SMALLINT NOT NULL, "
                       "regSize SMALLINT NOT NULL, valSize SMALLINT NOT NULL, idDevice INTEGER NOT NULL, "
                       "ModbusReadFunction SMALLINT DEFAULT 3, "
                       "FOREIGN KEY(idDevice) REFERENCES Devices(idDevices) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral("CREATE TABLE ConfiguredParameters (idParameters INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                       "idDevice INTEGER NOT NULL, userDescription VARCHAR(80), nameId VARCHAR(45) DEFAULT (null), "
                       "regAddr SMALLINT, unit VARCHAR(10), archInterval integer DEFAULT 0, regType SMALLINT, "
                       "regSize SMALLINT, valSize SMALLINT, "
                       "FOREIGN KEY(idDevice) REFERENCES Devices(idDevices) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral("CREATE TABLE ArchiveData (idArchiveData integer PRIMARY KEY, idParameter INTEGER, value DOUBLE, "
                       "flag SMALLINT, dateTime DATETIME, FOREIGN KEY(idParameter) REFERENCES "
                       "ConfiguredParameters(idParameters) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral("CREATE TABLE Views (idViews integer PRIMARY KEY AUTOINCREMENT NOT NULL, name varchar(80) NOT NULL, "
                       "width integer, height integer, showTime integer, "
                       "widgetsCfg TEXT NOT NULL check(typeof(\"widgetsCfg\") = 'text'))"),
        QStringLiteral("CREATE TABLE TCPConnections (idTCPConnections integer primary key, name VARCHAR(50), ip VARCHAR(25), "
                       "portTCP integer, timeout integer)"),
        QStringLiteral("CREATE TABLE MQTTConnections (idMQTTConnections integer primary key, name VARCHAR(50), "
                       "ip VARCHAR(25), port integer, clientid VARCHAR(25))"),
        QStringLiteral("CREATE TABLE SerialConnections (idSerialConnections integer PRIMARY KEY DEFAULT (null), "
                       "name VARCHAR(50), serialPort CHAR(5), baudRate integer, parity CHAR(1), stopBits integer, "
                       "timeout integer)"),
        QStringLiteral("CREATE TABLE Logs (idLogs INTEGER PRIMARY KEY, type VARCHAR(20), message VARCHAR(400), "
                       "'dateTime' DATETIME DEFAULT (DATETIME(CURRENT_TIMESTAMP, 'LOCALTIME')))"),
        QStringLiteral("CREATE TABLE Alarms (idAlarms INTEGER PRIMARY KEY NOT NULL, name VARCHAR(50) NULL, "
                       "desc VARCHAR(200) NULL, priority INTEGER NULL, exp_on VARCHAR(500) NULL, "
                       "exp_off VARCHAR(500) NULL, sedMailCond INTEGER DEFAULT 0, mailRecipients VARCHAR(500) NULL, "
                       "mailSubject VARCHAR(500) NULL)"),
        QStringLiteral("CREATE TABLE Settings (idSettings INTEGER PRIMARY KEY NOT NULL, archiveVersion VARCHAR(10) NULL, "
                       "modbusPollInterval INTEGER NULL, modbusIterDelay INTEGER NULL, sessionEnabled BOOL NULL, "
                       "defaultAppState SMALLINT NULL)"),
        QStringLiteral("CREATE TABLE Users (idUsers INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, username VARCHAR(50) UNIQUE, "
                       "password VARCHAR(50) NULL, permissions INTEGER NULL)"),
        QStringLiteral("CREATE TABLE SMTP (idSMTP INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, serverName VARCHAR(100) NULL, "
                       "port INTEGER NULL, security INTEGER NULL, username VARCHAR(100) NULL, password VARCHAR(100) NULL, "
                       "sourceEmailAddress VARCHAR(100) NULL)"),
    };
    return statements;
}

const QStringList &ConfigManager::indexStatements()
{
    // The grid, report and CSV reads are bounded by date and grouped by time stamp: without
    // this index each of them reads the whole archive and sorts it.
    static const QStringList statements = {
        QStringLiteral("CREATE INDEX IF NOT EXISTS ArchiveData_dateTime ON ArchiveData (dateTime)"),
    };
    return statements;
}

QString ConfigManager::defaultAdminInsert()
{
    return QStringLiteral("INSERT INTO Users (idUsers, username, password, permissions) VALUES (1, 'Admin', '") +
           defaultAdminPasswordHash() + QStringLiteral("', 255)");
}

QString ConfigManager::defaultSmtpInsert()
{
    return QStringLiteral("INSERT INTO SMTP (idSMTP, serverName, port, security, username, password, "
                          "sourceEmailAddress) VALUES (1, '', 587, 1, '', '', '')");
}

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
        QStringList{QStringLiteral("PRAGMA foreign_keys = ON;")} + schemaStatements() + indexStatements();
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
            kArchiveVersion + QStringLiteral("', 5000, 10, 0, 0)"),
        defaultAdminInsert(),
        defaultSmtpInsert(),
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

// The names that "PRAGMA table_info" reports (column 1 of each row); false when the pragma fails.
bool ConfigManager::columnNames(QSqlQuery &query, const QString &table, QStringList *names)
{
    names->clear();
    if (!query.exec(QStringLiteral("PRAGMA table_info(") + table + QStringLiteral(");")))
        return false;
    while (query.next())
        names->append(query.value(1).toString());
    return true;
}

// A table exists when the lookup's first row names it; false when the lookup fails.
bool ConfigManager::tableExists(QSqlQuery &query, const QString &table, bool *exists)
{
    // The engine takes "devices" for Devices: a lookup in one letter case would have the table
    // made twice.
    query.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE;"));
    query.addBindValue(table);
    if (!query.exec())
        return false;
    *exists = query.next() && !query.value(0).toString().isEmpty();
    return true;
}

int ConfigManager::indexOfName(const QStringList &names, const QString &name)
{
    // Unicode folds more than the engine does: "ſ" (U+017F) would be taken for "s", and a column
    // that the engine does not know by that name for one that it does.
    const auto folded = [](QChar c) {
        const ushort u = c.unicode();
        return u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u;
    };
    for (int i = 0; i < names.size(); ++i) {
        const QString &candidate = names.at(i);
        if (candidate.size() != name.size())
            continue;
        int k = 0;
        while (k < name.size() && folded(candidate.at(k)) == folded(name.at(k)))
            ++k;
        if (k == name.size())
            return i;
    }
    return -1;
}

QString ConfigManager::schemaStatementOf(const QString &table)
{
    const QString prefix = QStringLiteral("CREATE TABLE ") + table + QLatin1Char(' ');
    for (const QString &statement : ConfigManager::schemaStatements()) {
        if (statement.startsWith(prefix))
            return statement;
    }
    return QString();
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
    return convertDatabaseOn(scope.handle());
}

QByteArray ConfigManager::convertDatabaseOn(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    auto failed = [&query](const QString &message) {
        return buildErrorJson(message, Database::errorText(query.lastError()));
    };
    // A new table and its default row come together or not at all: a table left empty by a
    // failed insert would be taken as present by the next call.
    QSqlQuery savepoint(db);
    auto tableWithRow = [&](const QString &table, const QString &insert) {
        if (!savepoint.exec(QStringLiteral("SAVEPOINT newTable")))
            return false;
        const bool made = query.exec(schemaStatementOf(table)) && query.exec(insert);
        if (!made)
            savepoint.exec(QStringLiteral("ROLLBACK TO newTable"));
        return savepoint.exec(QStringLiteral("RELEASE newTable")) && made;
    };
    // Column names, like table names, are matched as the engine matches them.
    QStringList columns;

    if (!columnNames(query, QStringLiteral("Devices"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (!hasColumn(columns, QStringLiteral("ModbusReadFunction")) &&
        !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ModbusReadFunction SMALLINT DEFAULT 3;")))
        return failed(QStringLiteral("ALTER Devices error"));
    // Databases from before MQTT devices lack these; adding a device would fail on them.
    static const QList<QPair<QString, QString>> mqttColumns = {
        {QStringLiteral("MqttTopic"), QStringLiteral("VARCHAR(500)")},
        {QStringLiteral("MqttFormat"), QStringLiteral("VARCHAR(20)")},
        {QStringLiteral("MqttMapping"), QStringLiteral("VARCHAR(50000)")},
    };
    for (const auto &column : mqttColumns) {
        if (!hasColumn(columns, column.first) &&
            !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ") + column.first + QLatin1Char(' ') +
                        column.second + QStringLiteral(" DEFAULT (null);")))
            return failed(QStringLiteral("ALTER Devices error"));
    }

    if (!columnNames(query, QStringLiteral("ReadIterations"), &columns))
        return failed(QStringLiteral("PRAGMA error2"));
    if (!hasColumn(columns, QStringLiteral("ModbusReadFunction")) &&
        !query.exec(QStringLiteral("ALTER TABLE ReadIterations ADD COLUMN ModbusReadFunction SMALLINT DEFAULT 3;")))
        return failed(QStringLiteral("ALTER ReadIterations error"));

    bool exists = false;
    if (!tableExists(query, QStringLiteral("Users"), &exists))
        return failed(QStringLiteral("SELECT error"));
    if (!exists && !tableWithRow(QStringLiteral("Users"), defaultAdminInsert()))
        return failed(QStringLiteral("INSERT error"));
    if (!tableExists(query, QStringLiteral("SMTP"), &exists))
        return failed(QStringLiteral("SELECT error"));
    if (!exists && !tableWithRow(QStringLiteral("SMTP"), defaultSmtpInsert()))
        return failed(QStringLiteral("INSERT error"));

    if (!columnNames(query, QStringLiteral("Alarms"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    // A step that failed half way (a full disk) goes on where it stopped at the next call.
    const QString recipients = QStringLiteral("ALTER TABLE Alarms ADD COLUMN mailRecipients VARCHAR(500) NULL;");
    const QString subject = QStringLiteral("ALTER TABLE Alarms ADD COLUMN mailSubject VARCHAR(500) NULL;");
    if (!hasColumn(columns, QStringLiteral("sedMailCond"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Alarms ADD COLUMN sedMailCond INTEGER DEFAULT 0;")) ||
            (!hasColumn(columns, QStringLiteral("mailRecipients")) && !query.exec(recipients)) || !query.exec(subject))
            return failed(QStringLiteral("ALTER Alarms error"));
    } else if ((!hasColumn(columns, QStringLiteral("mailRecipients")) && !query.exec(recipients)) ||
               (!hasColumn(columns, QStringLiteral("mailSubject")) && !query.exec(subject))) {
        return failed(QStringLiteral("ALTER Alarms error"));
    }

    if (!columnNames(query, QStringLiteral("Settings"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    const QString appState = QStringLiteral("ALTER TABLE Settings ADD COLUMN defaultAppState SMALLINT NULL;");
    if (!hasColumn(columns, QStringLiteral("sessionEnabled"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Settings ADD COLUMN sessionEnabled BOOL DEFAULT 0;")) ||
            !query.exec(appState))
            return failed(QStringLiteral("ALTER Settings error"));
    } else if (!hasColumn(columns, QStringLiteral("defaultAppState")) && !query.exec(appState)) {
        return failed(QStringLiteral("ALTER Settings error"));
    }

    // The archive queries of an old database need the same indexes as a new one. A database
    // without an archive table (or with one that has no time column) has nothing to index and
    // converts all the same; an index that cannot be made (a full disk) fails the conversion,
    // or every grid read would go through the whole archive.
    if (!columnNames(query, QStringLiteral("ArchiveData"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (hasColumn(columns, QStringLiteral("dateTime"))) {
        for (const QString &statement : indexStatements()) {
            if (!query.exec(statement))
                return failed(QStringLiteral("CREATE INDEX error"));
        }
    }

    if (!query.exec(QStringLiteral("UPDATE Settings SET archiveVersion = '") + kArchiveVersion +
                    QStringLiteral("' WHERE idSettings = 1;")))
        return failed(QStringLiteral("Unable to update version"));
    return plainSuccessJson();
}

bool ConfigManager::isArchiveVersionSupported(const QString &version)
{
    if (version.size() < 5)
        return false;
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList own = kArchiveVersion.split(QLatin1Char('.'));
    return parts.size() == 3 && parts.at(0) == own.at(0) && parts.at(1) == own.at(1);
}

QByteArray ConfigManager::invalidVersion(const QString &version)
{
    return buildErrorJson(QStringLiteral("Invalid archive version. (") + version + QLatin1Char(')'));
}

QByteArray ConfigManager::exportConfig()
{
    QString text = ConfigScript::headerLine(QDateTime::currentDateTime()) + QLatin1Char('\n');
    Database scope;
    QSqlQuery query(scope.handle());
    query.setForwardOnly(true);
    for (const QString &table : ConfigScript::exportedTables()) {
        QStringList columns;
        if (!columnNames(query, table, &columns) || columns.isEmpty())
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
                if (!isArchiveVersionSupported(version))
                    reply = invalidVersion(version);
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
    // The file as it would go live: somebody must be able to log in to it, as after a script.
    if (refusal.isEmpty()) {
        refusal = openTempDbOnFile() ? UsersManager::lockoutRefusal(tempDb, QStringLiteral("database file")) : unopened;
        closeTempDb();
    }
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
