#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QSqlDatabase>
#include <QString>

// A whole database file uploaded to take the place of the live one ("db_backup.sqlite"), from
// the check of the file as it came to the scratch file that is put in place.
//
// The rule: the live file that comes of an upload holds the program's tables, each of the
// program's own definition, with the program's own indexes and nothing else of the file's:
// no index, view, trigger or table of its own runs in the program's statements or refers to a
// program table afterwards. Table and column names are matched case-blind, as the engine
// matches them. So:
//  - a file whose code would run while it is checked is refused: triggers, or a view, index or
//    virtual table in place of a program table;
//  - a file of an older 0.1 release is converted, as the conversion call would convert it;
//  - a file that is then the program's own schema exactly is taken as it is;
//  - any other is rebuilt into a fresh file: the program's tables, filled by column name from
//    the file's, the AUTOINCREMENT counters kept, nothing of the file's own carried over, and
//    no free pages left. A value moves as the program's column stores it. In a column of the
//    file of another type than the program's, a value that the program's column would turn
//    into another one (a text such as '1e3' read as a number) or that the program's statements
//    never store (a blob) refuses the file, naming the table and the column. The fresh file is
//    of the file's own text encoding (UTF-8 or UTF-16), as a file taken as it is stays in its.
// Before the copy and before a rebuild the disk room needed is checked; a refusal for room says
// how much is needed, and a disk that fills all the same is named as such, not blamed on the file.
//
// The sequence, each step only once the one before has passed: the room for the copy; the file
// checked where it lies (its schema, then its version) while a thread copies it to the scratch
// path; the copy converted; the room for a rebuild, and the rebuild in a file beside the scratch
// file that then takes its name. The engine's check of every page of the file runs beside the
// conversion and the rebuild, and refuses a damaged file whatever its copy came to. Last, the
// staged file is judged as a script is (StagedConfiguration): its ids, logins and references.
class UploadedDatabase
{
public:
    // The import lands at scratchPath; the files it makes on the way are named after it. The work
    // on a file that holds expressions of its own (indexes on expressions or with a WHERE clause,
    // generated columns) may take timeLimitMs together; the check of a file without them runs to
    // its end.
    UploadedDatabase(const QString &scratchPath, int timeLimitMs);
    ~UploadedDatabase();
    UploadedDatabase(const UploadedDatabase &) = delete;
    UploadedDatabase &operator=(const UploadedDatabase &) = delete;

    // Takes the uploaded file (a QFile is read by its name, and must not change until the call
    // returns): empty when the scratch path holds the database that is to replace the live one,
    // complete, closed and judged by the rules of StagedConfiguration; else the refusal, and
    // nothing of the import is left beside the scratch path. The live file is never touched.
    QByteArray stage(QIODevice *file);

    // Removes what an import at scratchPath may have left, a killed one too: the scratch file,
    // the file that an upload is rebuilt in, and the journal files beside each.
    static void removeScratch(const QString &scratchPath);
    // The refusal of a file that the engine cannot open.
    static QByteArray unopened();

private:
    static QString rebuildPath(const QString &scratchPath);
    QByteArray run(QIODevice *file);
    // Opens the scratch connection on the scratch file as it is.
    bool openScratch();
    void closeScratch();

    QString m_scratchPath;
    int m_timeLimitMs;
    QSqlDatabase m_scratch;
};
