#include "UploadedDatabase.h"

#include "ConfigConversion.h"
#include "ConfigManager.h"
#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SqliteTimeLimit.h"

#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QStringList>

#include <climits>

namespace {

const QString kRebuildConnection = QStringLiteral("uploadRebuildCon");
const QString kEncodingConnection = QStringLiteral("uploadEncodingCon");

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
            for (const QString &statement : SchemaCatalogue::schemaStatements()) {
                const QString table = statement.section(QLatin1Char(' '), 2, 2);
                if (query.exec(statement) && SchemaCatalogue::columnNames(query, table, &columns))
                    tables.append({table, columns});
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return tables;
}

// Every table of the schema is there as a table (not a view), with every column of it; columns
// and tables of its own are left to the rebuild. The engine matches names without regard to
// letter case.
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
        bool exists = false;
        if (!SchemaCatalogue::tableExists(query, table.first, &exists) || !exists)
            return false;
        if (!SchemaCatalogue::columnNames(query, table.first, &columns))
            return false;
        for (const QString &column : table.second) {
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
    for (const auto &table : schemaColumns()) {
        if (madeOnTheWay.contains(table.first))
            continue;
        bool exists = false;
        if (!SchemaCatalogue::tableExists(query, table.first, &exists) || !exists)
            return true;
    }
    return false;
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
        const QByteArray full = UploadedDatabase::diskFull(query.lastError());
        return full.isEmpty() ? buildErrorJson(QStringLiteral("Database error"),
                                               details + Database::errorText(query.lastError()))
                              : full;
    };
    // The engine attaches only a file of the main file's text encoding, and a fresh file takes
    // its encoding from the first statement that writes it: the rebuilt file is of the file's
    // own, so that a file written in UTF-16 is taken with its rows as one in UTF-8 is.
    const QString encoding = textEncoding(source);
    if (encoding.isEmpty())
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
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


} // namespace

void UploadedDatabase::Bound::arm()
{
    if (!m_armed)
        m_deadline = QDeadlineTimer(ConfigManager::s_uploadTimeLimitMs.load());
    m_armed = true;
}

bool UploadedDatabase::Bound::limit(const QSqlDatabase &db, std::optional<SqliteTimeLimit> *limit) const
{
    if (!m_armed)
        return true;
    limit->emplace(db, int(qBound<qint64>(0, m_deadline.remainingTime(), INT_MAX)));
    return (*limit)->isArmed();
}

QByteArray UploadedDatabase::Bound::refused(const std::optional<SqliteTimeLimit> &limit, const QByteArray &reply)
{
    return limit && limit->stoppedStatement()
               ? buildErrorJson(QStringLiteral("Database error"), QStringLiteral("The file took too long to check."))
               : reply;
}

QByteArray UploadedDatabase::check(const QSqlDatabase &db, Bound *bound)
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
            return Bound::refused(limit, unreadable);
        version = query.next() ? query.value(0).toString() : QString();
    }
    if (!SchemaCatalogue::isArchiveVersionSupported(version))
        return Bound::refused(limit, SchemaCatalogue::invalidVersion(version));
    return QByteArray();
}

QByteArray UploadedDatabase::checkIntact(const QSqlDatabase &db, const Bound &bound)
{
    std::optional<SqliteTimeLimit> limit;
    if (!bound.limit(db, &limit))
        return buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
    // The version sits on an early page and reads well from a file damaged behind it, or from a
    // file that holds little else; such a file would replace a sound database with one whose
    // later calls all fail.
    return isIntact(db) ? QByteArray() : Bound::refused(limit, damagedFile());
}

QByteArray UploadedDatabase::convert(const QSqlDatabase &db, Bound *bound)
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

bool UploadedDatabase::isProgramSchema(const QSqlDatabase &db)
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

qint64 UploadedDatabase::rebuildRoom(const QSqlDatabase &db)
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

QByteArray UploadedDatabase::rebuild(const QString &source, const QString &target, Bound *bound)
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
            refusal = bound->limit(db, &limit)
                          ? Bound::refused(limit, fill(db, source))
                          : buildErrorJson(QStringLiteral("Database error"), QStringLiteral("Unable to open the file."));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(kRebuildConnection);
    return refusal;
}

QByteArray UploadedDatabase::roomRefusal(const QString &path, qint64 bytes)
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

QByteArray UploadedDatabase::diskFull(const QSqlError &error)
{
    // SQLITE_FULL: a write found the disk full.
    if (error.nativeErrorCode() != QLatin1String("13"))
        return QByteArray();
    return buildErrorJson(QStringLiteral("Database error"),
                          QStringLiteral("The disk is full: the import needs more room than the disk has free."));
}

