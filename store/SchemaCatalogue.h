#pragma once

#include <QByteArray>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

// The program's own schema: the tables it creates, their columns and indexes, the rows a new
// database starts with, and the version of the schema with the versions it reads. Every build,
// conversion and import of a database makes or checks its tables from here; nothing here opens a
// database of its own or knows which file is live.
//
// Names are matched as the engine matches them: letter case counts only for A to Z.
class SchemaCatalogue
{
public:
    // The CREATE TABLE statements of the schema, in creation order.
    static const QStringList &schemaStatements();
    // Indexes that the archive queries need, each "CREATE INDEX IF NOT EXISTS ...", run after the
    // tables by a fresh build and by the conversion of an older database.
    static const QStringList &indexStatements();
    // The CREATE TABLE statement of a table of the schema, empty for another name.
    static QString schemaStatementOf(const QString &table);
    // Makes, with query, an empty file the program's empty database: foreign keys on, the
    // tables, the indexes. False, the query holding the error, when a statement fails.
    static bool createSchema(QSqlQuery &query);

    // The default administrator's row, digest of the empty password.
    static QString defaultAdminInsert();
    // The mail server row with its defaults.
    static QString defaultSmtpInsert();

    // The version of the schema that this program writes ("0.1.2").
    static QString archiveVersion();
    // The database versions this program reads: three dot-separated parts, the first two "0", "1".
    static bool isArchiveVersionSupported(const QString &version);
    // The refusal of a configuration of an unsupported version.
    static QByteArray invalidVersion(const QString &version);

    // The names that "PRAGMA table_info" reports (column 1 of each row); false when it fails.
    static bool columnNames(QSqlQuery &query, const QString &table, QStringList *names);
    // Whether a table of that name is there, its letter case aside; false when the lookup fails.
    static bool tableExists(QSqlQuery &query, const QString &table, bool *exists);
    // The position in names of name as the engine matches table and column names, or -1.
    static int indexOfName(const QStringList &names, const QString &name);
    static bool hasColumn(const QStringList &columns, const QString &name) { return indexOfName(columns, name) >= 0; }
};
