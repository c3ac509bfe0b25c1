#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <optional>

class SqliteTimeLimit;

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
//    never store (a blob) refuses the file, naming the table and the column.
// Before the copy and before a rebuild the disk room needed is checked; a refusal for room says
// how much is needed, and a disk that fills all the same is named as such, not blamed on the file.
class UploadedDatabase
{
public:
    // Work on a file that holds expressions of its own shares one time limit
    // (ConfigManager::s_uploadTimeLimitMs); a file without them runs to its end.
    class Bound
    {
    public:
        void arm();
        // The time left, on every statement run on db while limit lives, when the bound is armed;
        // false when the driver gives no handle to put it on.
        bool limit(const QSqlDatabase &db, std::optional<SqliteTimeLimit> *limit) const;
        // The reply, or the refusal for time once the limit has stopped a statement.
        static QByteArray refused(const std::optional<SqliteTimeLimit> &limit, const QByteArray &reply);

    private:
        bool m_armed = false;
        QDeadlineTimer m_deadline;
    };

    // Refusal of the file as it came (its schema and version), read on db, or empty when it may
    // be converted.
    static QByteArray check(const QSqlDatabase &db, Bound *bound);
    // Refusal of a damaged file, read on db (the file as it came) after check, or empty. The
    // engine's check reads every page: it may run beside the conversion and the rebuild of the
    // copy, whose work counts only once it has passed.
    static QByteArray checkIntact(const QSqlDatabase &db, const Bound &bound);
    // Converts the scratch copy on db; the refusal, or empty when it holds the whole schema.
    static QByteArray convert(const QSqlDatabase &db, Bound *bound);
    // Whether db holds the program's schema and nothing else (false also when it cannot be read).
    static bool isProgramSchema(const QSqlDatabase &db);
    // The room that a rebuild of the file on db takes, in bytes.
    static qint64 rebuildRoom(const QSqlDatabase &db);
    // Fills the fresh file target (which must not exist) from the closed file source; the
    // refusal, or empty when target holds the rebuilt database.
    static QByteArray rebuild(const QString &source, const QString &target, Bound *bound);

    // The refusal when the disk of the folder of path has less than bytes free, else empty.
    static QByteArray roomRefusal(const QString &path, qint64 bytes);
    // The reply for a statement that failed on a full disk, or empty when the error is another.
    static QByteArray diskFull(const QSqlError &error);
};
