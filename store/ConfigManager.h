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

    // The configuration script "Dalvoren_cfg.sql" of the live database, UTF-8. Holds password
    // digests and the mail password: the caller serves it to privilege 255 only.
    QByteArray exportConfig();
    // The whole live database for "db_backup.sqlite": a consistent snapshot written to target
    // (which must not be in use), never a copy of the live file. Privilege 255 only.
    static bool backupSnapshot(const QString &target, QString *error = nullptr);

    // Imports of "importConfig.html". Each kind of file is staged and judged in the scratch file
    // by a class of its own (UploadedScript, UploadedDatabase; both by the rules of
    // StagedConfiguration); here the judged file is only put in place. Any failure leaves the live
    // file as it was and removes the scratch file. The caller holds the database lock, has checked
    // that polling is stopped, and holds no Database scope.
    QByteArray importSqlScript(QIODevice *device);
    // A file on disk (a QFile) is read by its name, and must not change until the call returns.
    QByteArray importDatabaseFile(QIODevice *file);
    // Chooses the import by the uploaded file's name (".sql", ".sqlite", else "Invalid file").
    QByteArray importUploadedFile(const QString &fileName, QIODevice *file);

    // What the statements on one script upload may take together, and those on a database file
    // that holds expressions of its own (indexes on expressions or with a WHERE clause, generated
    // columns); past it the upload is refused. The check of a file without them runs to its end.
    static std::atomic<int> s_uploadTimeLimitMs;

    QString tempDbPath;
    QString dbPath;
    QSqlDatabase tempDb;

private:
    void closeTempDb();
    // Puts the staged scratch file in place, unless its staging answered a refusal.
    QByteArray putInPlace(const QByteArray &refusal);
};
