#include "ConfigManager.h"

#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SqliteTimeLimit.h"
#include "UsersManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUrl>

#include <climits>
#include <optional>
#include <thread>

static const QString kTempConnection = QStringLiteral("tempDatabaseCon");
static const QString kUploadConnection = QStringLiteral("uploadDatabaseCon");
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

void ConfigManager::discardTempDb()
{
    closeTempDb();
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(tempDbPath + QLatin1String(suffix));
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

namespace {

// The names that "PRAGMA table_info" reports (column 1 of each row); false when the pragma fails.
bool columnNames(QSqlQuery &query, const QString &table, QStringList *names)
{
    names->clear();
    if (!query.exec(QStringLiteral("PRAGMA table_info(") + table + QStringLiteral(");")))
        return false;
    while (query.next())
        names->append(query.value(1).toString());
    return true;
}

// A table exists when the lookup's first row names it; false when the lookup fails.
bool tableExists(QSqlQuery &query, const QString &table, bool *exists)
{
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name='") + table +
                    QStringLiteral("';")))
        return false;
    *exists = query.next() && !query.value(0).toString().isEmpty();
    return true;
}

QString schemaStatementOf(const QString &table)
{
    const QString prefix = QStringLiteral("CREATE TABLE ") + table + QLatin1Char(' ');
    for (const QString &statement : ConfigManager::schemaStatements()) {
        if (statement.startsWith(prefix))
            return statement;
    }
    return QString();
}

QByteArray invalidVersion(const QString &version)
{
    return buildErrorJson(QStringLiteral("Invalid archive version. (") + version + QLatin1Char(')'));
}

// Every page checked, not only those that a query happens to read: the engine answers one row
// "ok", or rows naming the damage, or fails outright on a page it cannot parse.
bool isIntact(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA integrity_check;")) || !query.next())
        return false;
    return query.value(0).toString() == QLatin1String("ok") && !query.next();
}

// Every table of the schema with the names of its columns, as the engine reads the statements.
QList<QPair<QString, QStringList>> readSchemaColumns()
{
    QList<QPair<QString, QStringList>> tables;
    const QString name = QStringLiteral("schemaColumns");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (db.open()) {
            QSqlQuery query(db);
            QStringList columns;
            for (const QString &statement : ConfigManager::schemaStatements()) {
                const QString table = statement.section(QLatin1Char(' '), 2, 2);
                if (query.exec(statement) && columnNames(query, table, &columns))
                    tables.append({table, columns});
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return tables;
}

// Every table of the schema is there as a table (not a view), with every column of it; columns
// and tables of its own do no harm. The engine matches names without regard to letter case.
const QList<QPair<QString, QStringList>> &schemaColumns()
{
    static const QList<QPair<QString, QStringList>> schema = readSchemaColumns();
    return schema;
}

bool holdsSchema(const QSqlDatabase &db)
{
    const QList<QPair<QString, QStringList>> &schema = schemaColumns();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    QStringList columns;
    for (const auto &table : schema) {
        query.prepare(QStringLiteral("SELECT type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                                     "name = ? COLLATE NOCASE"));
        query.addBindValue(table.first);
        if (!query.exec() || !query.next() || query.value(0).toString() != QLatin1String("table"))
            return false;
        if (!columnNames(query, table.first, &columns))
            return false;
        for (const QString &column : table.second) {
            if (!columns.contains(column, Qt::CaseInsensitive))
                return false;
        }
    }
    return schema.size() == ConfigManager::schemaStatements().size();
}

// What an upload's schema holds that the program's own files never do. It is read from the
// schema alone: no statement here reads a row of the file's tables or runs what the file defines.
struct UploadSchema
{
    QStringList triggers;
    // A table of the program's schema that the file holds as something else, and what that is.
    QString notATable;
    QString heldAs;
    // Indexes on expressions or with a WHERE clause, and generated columns: expressions of the
    // file's own that the engine works out for every row it checks or writes.
    bool ownExpressions = false;
};

// The position in tables of the name as the engine matches names: letter case counts for
// nothing, but only for the letters A to Z.
int schemaTableIndex(const QStringList &tables, const QString &name)
{
    for (const QChar c : name) {
        if (c.unicode() > 127)
            return -1;
    }
    for (int i = 0; i < tables.size(); ++i) {
        if (tables.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

bool readUploadSchema(const QSqlDatabase &db, UploadSchema *schema)
{
    QStringList tables;
    for (const QString &statement : ConfigManager::schemaStatements())
        tables << statement.section(QLatin1Char(' '), 2, 2);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master")))
        return false;
    while (query.next()) {
        const QString type = query.value(0).toString();
        const QString name = query.value(1).toString();
        if (type == QLatin1String("trigger"))
            schema->triggers << name;
        const int index = schemaTableIndex(tables, name);
        if (index < 0 || !schema->notATable.isEmpty())
            continue;
        // The engine puts the words of a virtual table's statement in this form.
        const bool isVirtual = query.value(2).toString().startsWith(QLatin1String("CREATE VIRTUAL TABLE"));
        if (isVirtual)
            schema->heldAs = QStringLiteral("a virtual table");
        else if (type == QLatin1String("index"))
            schema->heldAs = QStringLiteral("an index");
        else if (type != QLatin1String("table"))
            schema->heldAs = QStringLiteral("a ") + type;
        if (!schema->heldAs.isEmpty())
            schema->notATable = tables.at(index);
    }
    // A virtual table is left out: asking for its columns would start its module.
    if (!query.exec(QStringLiteral(
            "SELECT 1 FROM sqlite_master m, pragma_index_list(m.name) l, pragma_index_xinfo(l.name) x "
            "WHERE m.type = 'table' AND m.sql NOT LIKE 'CREATE VIRTUAL%' AND (l.partial OR x.cid = -2) "
            "UNION ALL SELECT 1 FROM sqlite_master m, pragma_table_xinfo(m.name) c "
            "WHERE m.type = 'table' AND m.sql NOT LIKE 'CREATE VIRTUAL%' AND c.hidden IN (2, 3) LIMIT 1")))
        return false;
    schema->ownExpressions = query.next();
    return true;
}

// The file's own CHECK constraints would run for every row that the integrity check reads, and
// for the rows that the conversion writes; the check looks for damage, not for rows that break
// the file's own rules.
bool ignoreOwnChecks(const QSqlDatabase &db)
{
    return QSqlQuery(db).exec(QStringLiteral("PRAGMA ignore_check_constraints = ON;"));
}

QByteArray damagedFile()
{
    return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("The file is damaged."));
}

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

// The tables that the managers create at start-up when a live file lacks them.
const QStringList &startTables()
{
    static const QStringList tables = {QStringLiteral("Devices"), QStringLiteral("SerialConnections"),
                                       QStringLiteral("TCPConnections"), QStringLiteral("MQTTConnections")};
    return tables;
}

// False with the engine's text in error when a lookup or a statement fails.
bool createStartTables(const QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    bool exists = false;
    for (const QString &table : startTables()) {
        if (!tableExists(query, table, &exists) || (!exists && !query.exec(schemaStatementOf(table)))) {
            *error = Database::errorText(query.lastError());
            return false;
        }
    }
    return true;
}

// Whether the file lacks a table that neither start-up nor the conversion makes: such a file
// was never a database of this program.
bool lacksATable(const QSqlDatabase &db)
{
    const QStringList madeOnTheWay = startTables() + QStringList{QStringLiteral("Users"), QStringLiteral("SMTP")};
    QSqlQuery query(db);
    query.setForwardOnly(true);
    for (const auto &table : schemaColumns()) {
        if (madeOnTheWay.contains(table.first))
            continue;
        query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"));
        query.addBindValue(table.first);
        if (!query.exec() || !query.next())
            return true;
    }
    return false;
}

// The program's statements name their columns and hold to its own definitions. A table of the
// file defined otherwise (columns in another order or of other types, columns of its own that
// refuse a row without them, CHECK, UNIQUE or a foreign key to a table it lacks) would refuse
// them or take values into the wrong columns; so would a unique index of the file's own. Such a
// table's rows move, by column name, into a table of the program's own definition, and such an
// index goes. Rows that the program's definition refuses refuse the file, with the table named.
// The file has passed holdsSchema: every column of the program's tables is there.
QByteArray adoptOwnDefinitions(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto error = [&query](const QString &details) {
        return buildErrorJson(QStringLiteral("Database error"),
                              details + Database::errorText(query.lastError()));
    };
    struct Table
    {
        QString name;    // as the program writes it
        QString inFile;  // as the file writes it
        QString statement;
        QStringList columns;
    };
    QList<Table> redefined;
    QStringList uniqueIndexes;
    const QStringList &statements = ConfigManager::schemaStatements();
    const auto &schema = schemaColumns();
    for (int i = 0; i < schema.size(); ++i) {
        const Table table{schema.at(i).first, QString(), statements.at(i), schema.at(i).second};
        query.prepare(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? "
                                     "COLLATE NOCASE"));
        query.addBindValue(table.name);
        if (!query.exec() || !query.next())
            return error(QStringLiteral("Unable to read the tables of the file: "));
        const QString inFile = query.value(0).toString();
        if (inFile != table.name || query.value(1).toString() != table.statement)
            redefined.append({table.name, inFile, table.statement, table.columns});
        query.prepare(QStringLiteral("SELECT name FROM pragma_index_list(?) WHERE origin = 'c' AND \"unique\""));
        query.addBindValue(inFile);
        if (!query.exec())
            return error(QStringLiteral("Unable to read the tables of the file: "));
        while (query.next())
            uniqueIndexes << query.value(0).toString();
    }
    if (redefined.isEmpty() && uniqueIndexes.isEmpty())
        return QByteArray();

    // Renaming the file's table aside leaves the other tables' references to its name as they
    // are, so they name the new table; the program's own checks hold for the rows moved.
    for (const char *pragma : {"PRAGMA foreign_keys = OFF", "PRAGMA legacy_alter_table = ON",
                               "PRAGMA ignore_check_constraints = OFF", "BEGIN"}) {
        if (!query.exec(QLatin1String(pragma)))
            return error(QString());
    }
    QByteArray refusal;
    for (const QString &index : qAsConst(uniqueIndexes)) {
        if (refusal.isEmpty() && !query.exec(QStringLiteral("DROP INDEX ") + ConfigScript::identifier(index)))
            refusal = error(QString());
    }
    for (const Table &table : qAsConst(redefined)) {
        if (!refusal.isEmpty())
            break;
        // Ids once given stay given: the file's counter of an AUTOINCREMENT table goes with it.
        query.prepare(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"));
        query.addBindValue(table.inFile);
        const bool counted = query.exec() && query.next();
        const QVariant seq = counted ? query.value(0) : QVariant();
        query.finish();
        const QString aside = ConfigScript::identifier(table.name + QStringLiteral("_asImported"));
        QStringList columns;
        for (const QString &column : table.columns)
            columns << ConfigScript::identifier(column);
        const QString list = columns.join(QLatin1Char(','));
        if (!query.exec(QStringLiteral("ALTER TABLE ") + ConfigScript::identifier(table.inFile) +
                        QStringLiteral(" RENAME TO ") + aside) ||
            !query.exec(table.statement)) {
            refusal = error(QString());
        } else if (!query.exec(QStringLiteral("INSERT INTO ") + table.name + QStringLiteral(" (") + list +
                               QStringLiteral(") SELECT ") + list + QStringLiteral(" FROM ") + aside)) {
            refusal = error(QStringLiteral("The file is not taken: its table ") + table.name +
                            QStringLiteral(" holds rows that the program's own table refuses: "));
        } else if (!query.exec(QStringLiteral("DROP TABLE ") + aside)) {
            refusal = error(QString());
        } else if (seq.isValid()) {
            query.prepare(QStringLiteral("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?"));
            query.addBindValue(seq);
            query.addBindValue(table.name);
            bool kept = query.exec();
            if (kept && query.numRowsAffected() == 0) {
                query.prepare(QStringLiteral("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)"));
                query.addBindValue(table.name);
                query.addBindValue(seq);
                kept = query.exec();
            }
            if (!kept)
                refusal = error(QString());
        }
    }
    // The file's own indexes went with its tables; the program's are made again.
    for (const QString &statement : ConfigManager::indexStatements()) {
        if (refusal.isEmpty() && !query.exec(statement))
            refusal = buildErrorJson(QStringLiteral("CREATE INDEX error"), Database::errorText(query.lastError()));
    }
    if (refusal.isEmpty() && !query.exec(QStringLiteral("COMMIT")))
        refusal = error(QString());
    if (!refusal.isEmpty())
        query.exec(QStringLiteral("ROLLBACK"));
    query.exec(QStringLiteral("PRAGMA legacy_alter_table = OFF"));
    return refusal;
}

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
    QStringList columns;

    if (!columnNames(query, QStringLiteral("Devices"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (!columns.contains(QStringLiteral("ModbusReadFunction")) &&
        !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ModbusReadFunction SMALLINT DEFAULT 3;")))
        return failed(QStringLiteral("ALTER Devices error"));
    // Databases from before MQTT devices lack these; adding a device would fail on them.
    static const QList<QPair<QString, QString>> mqttColumns = {
        {QStringLiteral("MqttTopic"), QStringLiteral("VARCHAR(500)")},
        {QStringLiteral("MqttFormat"), QStringLiteral("VARCHAR(20)")},
        {QStringLiteral("MqttMapping"), QStringLiteral("VARCHAR(50000)")},
    };
    for (const auto &column : mqttColumns) {
        if (!columns.contains(column.first) &&
            !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ") + column.first + QLatin1Char(' ') +
                        column.second + QStringLiteral(" DEFAULT (null);")))
            return failed(QStringLiteral("ALTER Devices error"));
    }

    if (!columnNames(query, QStringLiteral("ReadIterations"), &columns))
        return failed(QStringLiteral("PRAGMA error2"));
    if (!columns.contains(QStringLiteral("ModbusReadFunction")) &&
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
    if (!columns.contains(QStringLiteral("sedMailCond"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Alarms ADD COLUMN sedMailCond INTEGER DEFAULT 0;")) ||
            (!columns.contains(QStringLiteral("mailRecipients")) && !query.exec(recipients)) || !query.exec(subject))
            return failed(QStringLiteral("ALTER Alarms error"));
    } else if ((!columns.contains(QStringLiteral("mailRecipients")) && !query.exec(recipients)) ||
               (!columns.contains(QStringLiteral("mailSubject")) && !query.exec(subject))) {
        return failed(QStringLiteral("ALTER Alarms error"));
    }

    if (!columnNames(query, QStringLiteral("Settings"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    const QString appState = QStringLiteral("ALTER TABLE Settings ADD COLUMN defaultAppState SMALLINT NULL;");
    if (!columns.contains(QStringLiteral("sessionEnabled"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Settings ADD COLUMN sessionEnabled BOOL DEFAULT 0;")) ||
            !query.exec(appState))
            return failed(QStringLiteral("ALTER Settings error"));
    } else if (!columns.contains(QStringLiteral("defaultAppState")) && !query.exec(appState)) {
        return failed(QStringLiteral("ALTER Settings error"));
    }

    // The archive queries of an old database need the same indexes as a new one. A database
    // without an archive table (or with one that has no time column) has nothing to index and
    // converts all the same; an index that cannot be made (a full disk) fails the conversion,
    // or every grid read would go through the whole archive.
    if (!columnNames(query, QStringLiteral("ArchiveData"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (columns.contains(QStringLiteral("dateTime"))) {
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

struct ConfigManager::UploadBound
{
    // Armed for a file with expressions of its own: all statements on it share one time limit.
    bool armed = false;
    QDeadlineTimer deadline;

    void arm()
    {
        if (!armed)
            deadline = QDeadlineTimer(s_uploadTimeLimitMs.load());
        armed = true;
    }
    // The time left, on every statement run on db while limit lives, when the bound is armed;
    // false when the driver gives no handle to put it on.
    bool limit(const QSqlDatabase &db, std::optional<SqliteTimeLimit> *limit) const
    {
        if (!armed)
            return true;
        limit->emplace(db, int(qBound<qint64>(0, deadline.remainingTime(), INT_MAX)));
        return (*limit)->isArmed();
    }
    // The reply, or the refusal for time once the limit has stopped a statement.
    static QByteArray refused(const std::optional<SqliteTimeLimit> &limit, const QByteArray &reply)
    {
        return limit && limit->stoppedStatement()
                   ? buildErrorJson(QStringLiteral("Database error"), QStringLiteral("The file took too long to check."))
                   : reply;
    }
};

QByteArray ConfigManager::importDatabaseFile(QIODevice *file)
{
    discardTempDb();
    const auto *onDisk = qobject_cast<const QFileDevice *>(file);
    const QFileInfo info(onDisk ? onDisk->fileName() : QString());
    const QString path = onDisk && info.isFile() ? info.absoluteFilePath() : QString();
    const QByteArray copyError = buildErrorJson(QStringLiteral("Copy error"), QStringLiteral("Unable to copy config file"));
    const QByteArray unopened = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
    UploadBound bound;
    QByteArray refusal;
    if (path.isEmpty()) {
        if (!copyInto(file, tempDbPath, nullptr)) {
            discardTempDb();
            return copyError;
        }
        if (!openTempDbOnFile())
            refusal = unopened;
        if (refusal.isEmpty())
            refusal = checkUpload(tempDb, &bound);
    } else {
        // A file on disk is checked where it lies, read only, while a thread of its own copies it
        // to the scratch file: the copy of a large backup then takes no time of its own.
        FileCopy copy(path, tempDbPath);
        {
            QSqlDatabase upload = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kUploadConnection);
            // Nothing changes the file while it is checked: the engine takes no locks on it and
            // makes no journal files beside it.
            upload.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
            upload.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) +
                                   QStringLiteral("?immutable=1"));
            refusal = upload.open() ? checkUpload(upload, &bound) : unopened;
            upload.close();
        }
        QSqlDatabase::removeDatabase(kUploadConnection);
        if (!refusal.isEmpty())
            copy.stop();
        const bool copied = copy.wait();
        if (refusal.isEmpty() && !copied)
            refusal = copyError;
        if (refusal.isEmpty() && !openTempDbOnFile())
            refusal = unopened;
    }
    if (refusal.isEmpty())
        refusal = convertUpload(tempDb, &bound);
    if (!refusal.isEmpty()) {
        discardTempDb();
        return refusal;
    }
    closeTempDb();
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

QByteArray ConfigManager::checkUpload(const QSqlDatabase &db, UploadBound *bound)
{
    const QByteArray unreadable =
        buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to read file version."));
    UploadSchema schema;
    if (!readUploadSchema(db, &schema))
        return unreadable;
    // In place, a trigger would run inside the program's own writes for as long as the file is
    // in use, under no time limit: an endless one would hang every thread that writes its table.
    if (!schema.triggers.isEmpty())
        return buildErrorJson(QStringLiteral("Database error"),
                              QStringLiteral("The file is not taken: it holds triggers of its own (") +
                                  schema.triggers.join(QStringLiteral(", ")) +
                                  QStringLiteral("), which would run inside the program's own writes."));
    // Every read of that table, the version's below too, would run what the file defines instead.
    if (!schema.notATable.isEmpty())
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("The file is not taken: its ") +
                                                                    schema.notATable + QStringLiteral(" is ") +
                                                                    schema.heldAs + QStringLiteral(", not a table."));
    // With no views and no triggers in the way, the statements on the file do work in proportion
    // to it, and the upload's size limit bounds that: they run to their end, however long a large
    // backup takes. Only expressions of the file's own can take any time for each row.
    if (schema.ownExpressions || !ignoreOwnChecks(db))
        bound->arm();
    std::optional<SqliteTimeLimit> limit;
    if (!bound->limit(db, &limit))
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
    QString version;
    {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT archiveVersion FROM Settings;")))
            return UploadBound::refused(limit, unreadable);
        version = query.next() ? query.value(0).toString() : QString();
    }
    if (!isArchiveVersionSupported(version))
        return UploadBound::refused(limit, invalidVersion(version));
    // The version sits on an early page and reads well from a file damaged behind it, or from a
    // file that holds little else; such a file would replace a sound database with one whose
    // later calls all fail.
    if (!isIntact(db))
        return UploadBound::refused(limit, damagedFile());
    return QByteArray();
}

QByteArray ConfigManager::convertUpload(const QSqlDatabase &db, UploadBound *bound)
{
    if (!ignoreOwnChecks(db))
        bound->arm();
    std::optional<SqliteTimeLimit> limit;
    if (!bound->limit(db, &limit))
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
    // An older file is brought up to date on the way in, as start-up and the conversion call
    // would, and must then hold the whole schema. A step that fails on a sound file of this
    // program (a full disk) is answered as the error it is.
    if (lacksATable(db))
        return UploadBound::refused(limit, damagedFile());
    QString error;
    if (!createStartTables(db, &error))
        return UploadBound::refused(limit, buildErrorJson(QStringLiteral("Database error"), error));
    const QByteArray converted = convertDatabaseOn(db);
    if (converted != plainSuccessJson())
        return UploadBound::refused(limit, converted);
    if (!holdsSchema(db))
        return UploadBound::refused(limit, damagedFile());
    const QByteArray adopted = adoptOwnDefinitions(db);
    return adopted.isEmpty() ? adopted : UploadBound::refused(limit, adopted);
}

QByteArray ConfigManager::importUploadedFile(const QString &fileName, QIODevice *file)
{
    if (file && fileName.endsWith(QLatin1String(".sql")))
        return importSqlScript(file);
    if (file && fileName.endsWith(QLatin1String(".sqlite")))
        return importDatabaseFile(file);
    return buildErrorJson(QStringLiteral("Invalid file"));
}
