#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <atomic>

// Owns the database file "db.sqlite" beside the executable: opens it, builds a fresh database
// in the scratch file "db_temp.sqlite" and swaps a finished scratch file in place of the live one.
class ConfigManager : public QObject
{
    Q_OBJECT
public:
    explicit ConfigManager(QObject *parent = nullptr);
    ~ConfigManager() override;

    bool databaseExists() const;
    // Points every thread's connection at the live file and opens this thread's one.
    bool openDatabase();
    // Empties the scratch file, opens it on "tempDatabaseCon" and creates the schema.
    bool createTempDatabase();
    // Creates the tables on the scratch connection.
    bool createTables();
    // Puts the (closed) scratch file in place of the live file; the live file is untouched on failure.
    bool replaceDatabaseWithTemp();
    // Closes the scratch connection and removes the scratch file with its journal files and the
    // file that an upload is rebuilt in; also what a killed import left, at start-up.
    void discardTempDb();
    // Web call "cfg_clearDatabase", also the first-start build.
    QByteArray clearDatabase();

    // Web call "cfg_convertDatabase": brings an older live database up to the current schema in
    // place, each step only where needed, then stamps the version. No transaction.
    QByteArray convertDatabase();
    // The conversion on a connection of its own: the live one or an upload's.
    static QByteArray convertDatabaseOn(const QSqlDatabase &db);

    // The configuration script "Dalvoren_cfg.sql" of the live database, UTF-8. Holds password
    // digests and the mail password: the caller serves it to privilege 255 only.
    QByteArray exportConfig();
    // The whole live database for "db_backup.sqlite": a consistent snapshot written to target
    // (which must not be in use), never a copy of the live file. Privilege 255 only.
    static bool backupSnapshot(const QString &target, QString *error = nullptr);

    // Imports of "importConfig.html". Both build the new database in the scratch file and swap it
    // in only when it is complete; any failure leaves the live file as it was and removes the
    // scratch file. The caller holds the database lock, has checked that polling is stopped, and
    // holds no Database scope.
    // A script: comment lines ("/*" or "--"), blank lines and INSERT INTO the exported tables,
    // taken as ConfigScript says.
    QByteArray importSqlScript(QIODevice *device);
    // A whole database file of the 0.1 line, taken as UploadedDatabase says. A file on disk (a
    // QFile) is read by its name, and must not change until the call returns.
    QByteArray importDatabaseFile(QIODevice *file);
    // Chooses the import by the uploaded file's name (".sql", ".sqlite", else "Invalid file").
    QByteArray importUploadedFile(const QString &fileName, QIODevice *file);

    // The database versions this program reads: three dot-separated parts, the first two "0", "1".
    static bool isArchiveVersionSupported(const QString &version);
    // The refusal of a configuration of an unsupported version.
    static QByteArray invalidVersion(const QString &version);

    // The default administrator's row, digest of the empty password.
    static QString defaultAdminInsert();
    // The mail server row with its defaults.
    static QString defaultSmtpInsert();
    // The CREATE TABLE statements of the schema, in creation order.
    static const QStringList &schemaStatements();
    // Indexes that the archive queries need, each "CREATE INDEX IF NOT EXISTS ...", run after the
    // tables by a fresh build and by the conversion of an older database.
    static const QStringList &indexStatements();
    // The CREATE TABLE statement of a table of the schema, empty for another name.
    static QString schemaStatementOf(const QString &table);

    // The names that "PRAGMA table_info" reports (column 1 of each row); false when it fails.
    static bool columnNames(QSqlQuery &query, const QString &table, QStringList *names);
    // Whether a table of that name is there, its letter case aside; false when the lookup fails.
    static bool tableExists(QSqlQuery &query, const QString &table, bool *exists);
    // The position in names of name as the engine matches table and column names (letter case
    // counts only for A to Z), or -1.
    static int indexOfName(const QStringList &names, const QString &name);
    static bool hasColumn(const QStringList &columns, const QString &name) { return indexOfName(columns, name) >= 0; }

    // What the statements on one script upload may take together, and those on a database file
    // that holds expressions of its own (indexes on expressions or with a WHERE clause, generated
    // columns); past it the upload is refused. The check of a file without them runs to its end.
    static std::atomic<int> s_uploadTimeLimitMs;

    QString tempDbPath;
    QString dbPath;
    QSqlDatabase tempDb;

private:
    void closeTempDb();
    // Opens the scratch connection on the scratch file as it is.
    bool openTempDbOnFile();
    QString rebuildPath() const;
};
