#include "UploadedDatabase.h"

#include "ConfigConversion.h"
#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SqliteTimeLimit.h"
#include "StagedConfiguration.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <climits>
#include <optional>
#include <thread>

namespace {

const QString kRebuildConnection = QStringLiteral("uploadRebuildCon");
const QString kEncodingConnection = QStringLiteral("uploadEncodingCon");
const QString kScratchConnection = QStringLiteral("uploadScratchCon");
const QString kUploadConnection = QStringLiteral("uploadDatabaseCon");
const QString kCheckConnection = QStringLiteral("uploadCheckCon");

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

enum class Affinity { Integer, Text, Blob, Real, Numeric };

// The engine's rule for the affinity of a declared column type.
Affinity affinityOf(const QString &declared)
{
    const QString type = declared.toUpper();
    if (type.contains(QLatin1String("INT")))
        return Affinity::Integer;
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) ||
        type.contains(QLatin1String("TEXT")))
        return Affinity::Text;
    if (type.contains(QLatin1String("BLOB")) || type.isEmpty())
        return Affinity::Blob;
    if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("FLOA")) ||
        type.contains(QLatin1String("DOUB")))
        return Affinity::Real;
    return Affinity::Numeric;
}

// The program's schema as the engine keeps it: what sqlite_master holds for it, and each table's
// columns with their affinities.
struct ProgramSchema
{
    struct Table
    {
        QString name;
        QString sql;
        QStringList columns;
        QList<Affinity> affinities;
    };
    QList<Table> tables;
    QSet<QString> entries; // "type name sql" of every table and index, the engine's own left out
};

QString entryKey(const QString &type, const QString &name, const QString &sql)
{
    return type + QChar(0) + name + QChar(0) + sql;
}

ProgramSchema readProgramSchema()
{
    ProgramSchema schema;
    const QString name = QStringLiteral("programSchema");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (db.open()) {
            QSqlQuery query(db);
            for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements())
                query.exec(statement);
            QSqlQuery columns(db);
            query.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
                                      "ESCAPE '\\' ORDER BY rowid"));
            while (query.next()) {
                const QString type = query.value(0).toString();
                schema.entries.insert(entryKey(type, query.value(1).toString(), query.value(2).toString()));
                if (type != QLatin1String("table"))
                    continue;
                ProgramSchema::Table table{query.value(1).toString(), query.value(2).toString(), {}, {}};
                columns.exec(QStringLiteral("PRAGMA table_info(") + table.name + QLatin1Char(')'));
                while (columns.next()) {
                    table.columns << columns.value(1).toString();
                    table.affinities << affinityOf(columns.value(2).toString());
                }
                schema.tables << table;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return schema;
}

const ProgramSchema &programSchema()
{
    static const ProgramSchema schema = readProgramSchema();
    return schema;
}

// Every table of the schema is there as a table (not a view), with every column of it; columns
// and tables of its own are left to the rebuild. The engine matches names without regard to
// letter case.
bool holdsSchema(const QSqlDatabase &db)
{
    const QList<ProgramSchema::Table> &schema = programSchema().tables;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    QStringList columns;
    for (const auto &table : schema) {
        bool exists = false;
        if (!SchemaCatalogue::tableExists(query, table.name, &exists) || !exists)
            return false;
        if (!SchemaCatalogue::columnNames(query, table.name, &columns))
            return false;
        for (const QString &column : table.columns) {
            if (!SchemaCatalogue::hasColumn(columns, column))
                return false;
        }
    }
    return schema.size() == SchemaCatalogue::schemaStatements().size();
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

bool readUploadSchema(const QSqlDatabase &db, UploadSchema *schema)
{
    QStringList tables;
    for (const QString &statement : SchemaCatalogue::schemaStatements())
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
        const int index = SchemaCatalogue::indexOfName(tables, name);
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
        if (!SchemaCatalogue::tableExists(query, table, &exists) ||
            (!exists && !query.exec(SchemaCatalogue::schemaStatementOf(table)))) {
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
    for (const auto &table : programSchema().tables) {
        if (madeOnTheWay.contains(table.name))
            continue;
        bool exists = false;
        if (!SchemaCatalogue::tableExists(query, table.name, &exists) || !exists)
            return true;
    }
    return false;
}

// Whether a value of a column of the file of another type than the program's would not come out
// of the program's column as it went in: a blob, which no column of the program takes from its
// statements, or, in a column of integers or numbers, a text that the engine reads as a number
// other than the one it spells plainly ('1e3', ' 7'). Texts that are no number stay texts
// there, as the program's own statements may have stored them.
QString changedValue(const QString &column, Affinity affinity)
{
    const QString c = ConfigScript::identifier(column);
    QString condition = QStringLiteral("typeof(%1) = 'blob'").arg(c);
    if (affinity == Affinity::Integer || affinity == Affinity::Numeric) {
        const QString digits = QStringLiteral("(CASE WHEN substr(%1, 1, 1) IN ('-', '+') THEN substr(%1, 2) ELSE %1 END)").arg(c);
        condition += QStringLiteral(" OR (typeof(%1) = 'text' AND +%1 = CAST(%1 AS NUMERIC) AND NOT (%2 GLOB '[0-9]*' "
                                    "AND %2 NOT GLOB '*[^0-9.]*' AND %2 NOT GLOB '*.*.*'))")
                         .arg(c, digits);
    }
    return condition;
}

QString megabytes(qint64 bytes)
{
    return QString::number((bytes + (1 << 20) - 1) >> 20);
}

// The file's table of the program table's name, as the engine matches names.
QString nameInFile(const QStringList &names, const QString &table)
{
    const int index = SchemaCatalogue::indexOfName(names, table);
    return index < 0 ? QString() : names.at(index);
}

// The reply for a statement that failed on a full disk, or empty when the error is another.
QByteArray diskFull(const QSqlError &error)
{
    // SQLITE_FULL: a write found the disk full.
    if (error.nativeErrorCode() != QLatin1String("13"))
        return QByteArray();
    return buildErrorJson(QStringLiteral("Database error"),
                          QStringLiteral("The disk is full: the import needs more room than the disk has free."));
}

// The text encoding of the closed file at path, in the words of the engine's pragma ("UTF-8",
// "UTF-16le" or "UTF-16be"), or empty when the file cannot be read.
QString textEncoding(const QString &path)
{
    QString encoding;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kEncodingConnection);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("PRAGMA encoding")) && query.next())
                encoding = query.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(kEncodingConnection);
    static const QStringList known = {QStringLiteral("UTF-8"), QStringLiteral("UTF-16le"), QStringLiteral("UTF-16be")};
    return known.contains(encoding) ? encoding : QString();
}

// Fills db (a fresh file, every statement under the bound) from the attached file "upload".
QByteArray fill(const QSqlDatabase &db, const QString &source)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto failed = [&query](const QString &details) {
        const QByteArray full = diskFull(query.lastError());
        return full.isEmpty() ? buildErrorJson(QStringLiteral("Database error"),
                                               details + Database::errorText(query.lastError()))
                              : full;
    };
    // The engine attaches only a file of the main file's text encoding, and a fresh file takes
    // its encoding from the first statement that writes it: the rebuilt file is of the file's
    // own, so that a file written in UTF-16 is taken with its rows as one in UTF-8 is.
    const QString encoding = textEncoding(source);
    if (encoding.isEmpty())
        return UploadedDatabase::unopened();
    // The fresh file is thrown away on any failure, so it needs no journal; its one commit is
    // synced before the file is put in place.
    const QStringList pragmas = {QStringLiteral("PRAGMA encoding = '") + encoding + QLatin1Char('\''),
                                 QStringLiteral("PRAGMA journal_mode = OFF"), QStringLiteral("PRAGMA synchronous = FULL"),
                                 QStringLiteral("PRAGMA cache_size = -65536"), QStringLiteral("PRAGMA foreign_keys = OFF")};
    for (const QString &pragma : pragmas) {
        if (!query.exec(pragma))
            return failed(QString());
    }
    query.prepare(QStringLiteral("ATTACH DATABASE ? AS upload"));
    query.addBindValue(source);
    if (!query.exec())
        return failed(QStringLiteral("Unable to read the tables of the file: "));
    QStringList names;
    QHash<QString, QString> sqlOf;
    if (!query.exec(QStringLiteral("SELECT name, sql FROM upload.sqlite_master WHERE type = 'table'")))
        return failed(QStringLiteral("Unable to read the tables of the file: "));
    while (query.next()) {
        names << query.value(0).toString();
        sqlOf.insert(names.last(), query.value(1).toString());
    }
    if (!query.exec(QStringLiteral("BEGIN")))
        return failed(QString());
    // The indexes are there before the rows: a table of the program's own definition then
    // moves with its index pages as they are.
    for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements()) {
        if (!query.exec(statement))
            return failed(QString());
    }
    for (const ProgramSchema::Table &table : programSchema().tables) {
        const QString inFile = nameInFile(names, table.name);
        if (inFile.isEmpty())
            continue; // the conversion made every table; a file without one was refused
        const QString from = QStringLiteral("upload.") + ConfigScript::identifier(inFile);
        if (inFile == table.name && sqlOf.value(inFile) == table.sql) {
            // The same definition, column for column: the engine copies the pages as they are,
            // which it does only for a statement without a column list.
            if (!query.exec(QStringLiteral("INSERT INTO main.") + table.name + QStringLiteral(" SELECT * FROM ") + from))
                return failed(QStringLiteral("The file is not taken: its table ") + table.name +
                              QStringLiteral(" holds rows that the program's own table refuses: "));
            continue;
        }
        // A column of the file of the same affinity as the program's holds its values as the
        // program's column would: only those of another affinity are looked at.
        QHash<QString, Affinity> inFileAffinity;
        if (!query.exec(QStringLiteral("PRAGMA upload.table_info(") + ConfigScript::identifier(inFile) +
                        QLatin1Char(')')))
            return failed(QStringLiteral("Unable to read the tables of the file: "));
        while (query.next())
            inFileAffinity.insert(query.value(1).toString().toLower(), affinityOf(query.value(2).toString()));
        QStringList columns;
        QStringList changed; // for each column, empty where nothing changes
        for (int i = 0; i < table.columns.size(); ++i) {
            columns << ConfigScript::identifier(table.columns.at(i));
            const bool same = inFileAffinity.value(table.columns.at(i).toLower(), Affinity::Blob) == table.affinities.at(i);
            changed << (same ? QString() : changedValue(table.columns.at(i), table.affinities.at(i)));
        }
        QStringList conditions = changed;
        conditions.removeAll(QString());
        const QString list = columns.join(QLatin1Char(','));
        if (!query.exec(QStringLiteral("INSERT INTO main.") + table.name + QStringLiteral(" (") + list +
                        QStringLiteral(") SELECT ") + list + QStringLiteral(" FROM ") + from +
                        (conditions.isEmpty() ? QString()
                                              : QStringLiteral(" WHERE NOT (") + conditions.join(QStringLiteral(" OR ")) +
                                                    QLatin1Char(')'))))
            return failed(QStringLiteral("The file is not taken: its table ") + table.name +
                          QStringLiteral(" holds rows that the program's own table refuses: "));
        if (conditions.isEmpty())
            continue;
        const qint64 moved = query.numRowsAffected();
        if (!query.exec(QStringLiteral("SELECT count(*) FROM ") + from) || !query.next())
            return failed(QStringLiteral("Unable to read the tables of the file: "));
        if (query.value(0).toLongLong() == moved)
            continue;
        QString column;
        for (int i = 0; i < table.columns.size() && column.isEmpty(); ++i) {
            if (changed.at(i).isEmpty())
                continue;
            if (!query.exec(QStringLiteral("SELECT 1 FROM ") + from + QStringLiteral(" WHERE ") + changed.at(i) +
                            QStringLiteral(" LIMIT 1")))
                return failed(QStringLiteral("Unable to read the tables of the file: "));
            if (query.next())
                column = table.columns.at(i);
        }
        return buildErrorJson(QStringLiteral("Database error"),
                              QStringLiteral("The file is not taken: its table ") + table.name +
                                  QStringLiteral(" holds in its column ") + column +
                                  QStringLiteral(" a value of another type than the program's column keeps."));
    }
    // Ids once given stay given: the file's counters of the AUTOINCREMENT tables go with them.
    if (!nameInFile(names, QStringLiteral("sqlite_sequence")).isEmpty()) {
        QSqlQuery counters(db);
        counters.setForwardOnly(true);
        if (!counters.exec(QStringLiteral("SELECT name, seq FROM upload.sqlite_sequence")))
            return failed(QStringLiteral("Unable to read the tables of the file: "));
        while (counters.next()) {
            QString table;
            for (const ProgramSchema::Table &own : programSchema().tables) {
                if (!nameInFile({counters.value(0).toString()}, own.name).isEmpty())
                    table = own.name;
            }
            if (table.isEmpty())
                continue;
            query.prepare(QStringLiteral("UPDATE main.sqlite_sequence SET seq = max(seq, ?) WHERE name = ?"));
            query.addBindValue(counters.value(1));
            query.addBindValue(table);
            bool kept = query.exec();
            if (kept && query.numRowsAffected() == 0) {
                query.prepare(QStringLiteral("INSERT INTO main.sqlite_sequence (name, seq) VALUES (?, ?)"));
                query.addBindValue(table);
                query.addBindValue(counters.value(1));
                kept = query.exec();
            }
            if (!kept)
                return failed(QString());
        }
    }
    if (!query.exec(QStringLiteral("COMMIT")))
        return failed(QString());
    if (!query.exec(QStringLiteral("DETACH DATABASE upload")))
        return failed(QString());
    return QByteArray();
}

// Work on a file that holds expressions of its own shares one time limit; a file without them
// runs to its end.
class Bound
{
public:
    explicit Bound(int timeLimitMs) : m_timeLimitMs(timeLimitMs) {}
    void arm();
    // The time left, on every statement run on db while limit lives, when the bound is armed;
    // false when the driver gives no handle to put it on.
    bool limit(const QSqlDatabase &db, std::optional<SqliteTimeLimit> *limit) const;
    // The reply, or the refusal for time once the limit has stopped a statement.
    static QByteArray refused(const std::optional<SqliteTimeLimit> &limit, const QByteArray &reply);

private:
    int m_timeLimitMs;
    bool m_armed = false;
    QDeadlineTimer m_deadline;
};

void Bound::arm()
{
    if (!m_armed)
        m_deadline = QDeadlineTimer(m_timeLimitMs);
    m_armed = true;
}

bool Bound::limit(const QSqlDatabase &db, std::optional<SqliteTimeLimit> *limit) const
{
    if (!m_armed)
        return true;
    limit->emplace(db, int(qBound<qint64>(0, m_deadline.remainingTime(), INT_MAX)));
    return (*limit)->isArmed();
}

QByteArray Bound::refused(const std::optional<SqliteTimeLimit> &limit, const QByteArray &reply)
{
    return limit && limit->stoppedStatement()
               ? buildErrorJson(QStringLiteral("Database error"), QStringLiteral("The file took too long to check."))
               : reply;
}

// Refusal of the file as it came (its schema and version), read on db, or empty when it may
// be converted.
QByteArray check(const QSqlDatabase &db, Bound *bound)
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
        return UploadedDatabase::unopened();
    const QByteArray version =
        StagedConfiguration::versionRefusal(db, [&unreadable](const QString &) { return unreadable; });
    return version.isEmpty() ? version : Bound::refused(limit, version);
}

// Refusal of a damaged file, read on db (the file as it came) after check, or empty. The
// engine's check reads every page: it may run beside the conversion and the rebuild of the
// copy, whose work counts only once it has passed.
QByteArray checkIntact(const QSqlDatabase &db, const Bound &bound)
{
    std::optional<SqliteTimeLimit> limit;
    if (!bound.limit(db, &limit))
        return UploadedDatabase::unopened();
    // The version sits on an early page and reads well from a file damaged behind it, or from a
    // file that holds little else; such a file would replace a sound database with one whose
    // later calls all fail.
    return isIntact(db) ? QByteArray() : Bound::refused(limit, damagedFile());
}

// Converts the scratch copy on db; the refusal, or empty when it holds the whole schema.
QByteArray convert(const QSqlDatabase &db, Bound *bound)
{
    if (!ignoreOwnChecks(db))
        bound->arm();
    std::optional<SqliteTimeLimit> limit;
    if (!bound->limit(db, &limit))
        return UploadedDatabase::unopened();
    // An older file is brought up to date on the way in, as start-up and the conversion call
    // would, and must then hold the whole schema. A step that fails on a sound file of this
    // program (a full disk) is answered as the error it is.
    if (lacksATable(db))
        return Bound::refused(limit, damagedFile());
    QString error;
    if (!createStartTables(db, &error))
        return Bound::refused(limit, buildErrorJson(QStringLiteral("Database error"), error));
    const QByteArray converted = ConfigConversion::convert(db);
    if (converted != plainSuccessJson())
        return Bound::refused(limit, converted);
    if (!holdsSchema(db))
        return Bound::refused(limit, damagedFile());
    return QByteArray();
}

// Whether db holds the program's schema and nothing else (false also when it cannot be read).
bool isProgramSchema(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
                                   "ESCAPE '\\'")))
        return false;
    QSet<QString> entries;
    while (query.next())
        entries.insert(entryKey(query.value(0).toString(), query.value(1).toString(), query.value(2).toString()));
    return entries == programSchema().entries;
}

// The room that a rebuild of the file on db takes, in bytes.
qint64 rebuildRoom(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    qint64 values[3] = {0, 0, 0};
    const char *pragmas[3] = {"PRAGMA page_count", "PRAGMA freelist_count", "PRAGMA page_size"};
    for (int i = 0; i < 3; ++i) {
        if (query.exec(QLatin1String(pragmas[i])) && query.next())
            values[i] = query.value(0).toLongLong();
    }
    const qint64 used = (values[0] - values[1]) * values[2];
    // Rows of the program's own types may take a little more room than the file's, and the
    // fresh file's pages are of the engine's own size.
    return used + used / 8 + (1 << 20);
}

// Fills the fresh file target (which must not exist) from the closed file source; the
// refusal, or empty when target holds the rebuilt database.
QByteArray rebuild(const QString &source, const QString &target, Bound *bound)
{
    QByteArray refusal;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kRebuildConnection);
        db.setDatabaseName(target);
        if (!db.open()) {
            refusal = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
        } else {
            // Reading a table of the file runs the expressions of its generated columns.
            std::optional<SqliteTimeLimit> limit;
            refusal = bound->limit(db, &limit) ? Bound::refused(limit, fill(db, source)) : UploadedDatabase::unopened();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(kRebuildConnection);
    return refusal;
}

// The refusal when the disk of the folder of path has less than bytes free, else empty.
QByteArray roomRefusal(const QString &path, qint64 bytes)
{
    QStorageInfo disk(QFileInfo(path).absolutePath());
    disk.refresh();
    const qint64 free = disk.bytesAvailable();
    if (!disk.isValid() || free < 0 || free >= bytes)
        return QByteArray();
    return buildErrorJson(QStringLiteral("Database error"),
                          QStringLiteral("The disk has too little free room for the import: it needs %1 MB, %2 MB "
                                         "are free.")
                              .arg(megabytes(bytes), QString::number(free >> 20)));
}

// Removes a database file with the journal, WAL and shared-memory files the engine keeps beside it.
void removeDatabaseFiles(const QString &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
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

// The engine's check of an uploaded file where it lies, on a connection and a thread of its own,
// so that the copy's conversion and rebuild go on meanwhile.
class IntegrityCheck
{
public:
    IntegrityCheck(const QString &address, const Bound &bound)
        : m_thread([this, address, bound] {
              {
                  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCheckConnection);
                  db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
                  db.setDatabaseName(address);
                  m_refusal = db.open() ? checkIntact(db, bound) : UploadedDatabase::unopened();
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

UploadedDatabase::UploadedDatabase(const QString &scratchPath, int timeLimitMs)
    : m_scratchPath(scratchPath), m_timeLimitMs(timeLimitMs)
{
}

UploadedDatabase::~UploadedDatabase() { closeScratch(); }

QByteArray UploadedDatabase::unopened()
{
    return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
}

QByteArray UploadedDatabase::stage(QIODevice *file)
{
    removeScratch(m_scratchPath);
    QByteArray refusal = run(file);
    closeScratch();
    // The new database is complete and closed at the scratch path: what decides whether a staged
    // configuration may go live at all is asked of it as it now is.
    if (refusal.isEmpty())
        refusal = openScratch() ? StagedConfiguration::refusal(m_scratch, QStringLiteral("database file")) : unopened();
    closeScratch();
    if (!refusal.isEmpty())
        removeScratch(m_scratchPath);
    return refusal;
}

void UploadedDatabase::removeScratch(const QString &scratchPath)
{
    for (const QString &path : {scratchPath, rebuildPath(scratchPath)})
        removeDatabaseFiles(path);
}

QString UploadedDatabase::rebuildPath(const QString &scratchPath)
{
    return scratchPath + QStringLiteral("-rebuild");
}

bool UploadedDatabase::openScratch()
{
    m_scratch = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kScratchConnection);
    m_scratch.setDatabaseName(m_scratchPath);
    return m_scratch.open();
}

void UploadedDatabase::closeScratch()
{
    if (!m_scratch.isValid())
        return;
    m_scratch.close();
    m_scratch = QSqlDatabase();
    QSqlDatabase::removeDatabase(kScratchConnection);
}

QByteArray UploadedDatabase::run(QIODevice *file)
{
    const auto *onDisk = qobject_cast<const QFileDevice *>(file);
    const QFileInfo info(onDisk ? onDisk->fileName() : QString());
    const QString path = onDisk && info.isFile() ? info.absoluteFilePath() : QString();
    const QByteArray copyError = buildErrorJson(QStringLiteral("Copy error"), QStringLiteral("Unable to copy config file"));
    Bound bound(m_timeLimitMs);
    std::optional<IntegrityCheck> intact;
    // The copy of the file is the first room the import takes; a rebuild needs more, checked
    // before it starts.
    QByteArray refusal = roomRefusal(m_scratchPath, path.isEmpty() ? file->size() : info.size());
    if (!refusal.isEmpty())
        return refusal;
    if (path.isEmpty()) {
        if (!copyInto(file, m_scratchPath, nullptr))
            return copyError;
        if (!openScratch())
            refusal = unopened();
        if (refusal.isEmpty())
            refusal = check(m_scratch, &bound);
        if (refusal.isEmpty())
            refusal = checkIntact(m_scratch, bound);
    } else {
        // A file on disk is checked where it lies, read only, while a thread of its own copies it
        // to the scratch file: the copy of a large backup then takes no time of its own.
        FileCopy copy(path, m_scratchPath);
        // Nothing changes the file while it is checked: the engine takes no locks on it and
        // makes no journal files beside it.
        const QString address = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?immutable=1");
        {
            QSqlDatabase upload = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kUploadConnection);
            upload.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
            upload.setDatabaseName(address);
            refusal = upload.open() ? check(upload, &bound) : unopened();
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
        if (refusal.isEmpty() && !openScratch())
            refusal = unopened();
    }
    if (refusal.isEmpty())
        refusal = convert(m_scratch, &bound);
    const bool rebuilt = refusal.isEmpty() && !isProgramSchema(m_scratch);
    if (rebuilt)
        refusal = roomRefusal(m_scratchPath, rebuildRoom(m_scratch));
    closeScratch();
    if (rebuilt && refusal.isEmpty()) {
        refusal = rebuild(m_scratchPath, rebuildPath(m_scratchPath), &bound);
        // The scratch file goes, and the rebuilt one takes its name.
        removeDatabaseFiles(m_scratchPath);
        if (refusal.isEmpty() && !QFile::rename(rebuildPath(m_scratchPath), m_scratchPath))
            refusal = buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Error creating temp database"));
    }
    // A damaged file is refused as such, whatever its copy came to.
    const QByteArray damaged = intact ? intact->wait() : QByteArray();
    if (!damaged.isEmpty())
        refusal = damaged;
    return refusal;
}
