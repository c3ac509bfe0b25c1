#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QSqlDatabase>
#include <QString>

// A configuration script uploaded to take the place of the live configuration
// ("Dalvoren_cfg.sql"), from its lines to the scratch file that is put in place.
//
// The rule: the scratch file that comes of a script is the program's own empty database filled
// by the script's lines alone, and it is there only when the whole script was taken:
//  - the lines run as ConfigScript reads them, on the program's empty tables, in one
//    transaction, no longer than the time limit together (a line may hold a query of its own);
//  - then the configuration's version (StagedConfiguration), its completeness (ConfigScript), and
//    the rules that a database file passes too (StagedConfiguration). References are judged
//    once the whole script has run, as a file's are, so that a refusal names the row that
//    breaks one;
//  - a refused script leaves nothing at the scratch path. The live file is never touched.
class UploadedScript
{
public:
    // The script lands at scratchPath; its lines may take timeLimitMs together.
    UploadedScript(const QString &scratchPath, int timeLimitMs);
    ~UploadedScript();
    UploadedScript(const UploadedScript &) = delete;
    UploadedScript &operator=(const UploadedScript &) = delete;

    // Runs the script read from device: empty when the scratch path holds the database that is
    // to replace the live one, complete and closed; else the refusal.
    QByteArray stage(QIODevice *device);

private:
    // Opens the scratch connection on a fresh file with the program's empty schema.
    bool createScratch();
    QByteArray run(QIODevice *device);
    void closeScratch();

    QString m_scratchPath;
    int m_timeLimitMs;
    QSqlDatabase m_scratch;
};
