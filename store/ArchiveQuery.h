#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <optional>

// The statements of the archive reads and the general information.
//
// The reads take the archive's own rows of a range in time order and leave the grouping to the
// caller, which walks each row once: a pivot that groups in the engine tests every row against
// every chosen parameter. Only the count of a grid's time stamps and the search for a page's
// first time stamp group in the engine, since there nothing but the time stamps comes back.
// The pivot statements remain for an empty list: the engine refuses them, and its error is the
// reply.
//
// Parameter ids become column names and filter terms, so they must be decimal integers; date
// and time bounds never enter the text, they are bound in the order of binds. The list as the
// browser sent it is checked against the configuration once, as one bound array, so that a
// statement's length never grows with the request's; the statements after it name only the
// configured ids, each once.
class QSqlQuery;

class ArchiveQuery
{
public:
    struct Statement
    {
        QString sql;
        QStringList binds;
    };

    // Prepares the statement on query (forward only), binds its values and then extra when
    // valid, and runs it; false when the prepare or the run fails.
    static bool run(QSqlQuery &query, const Statement &statement, const QVariant &extra = QVariant());

    // dateTime, then per id its averaged value (column id) and averaged flag (column id_flag).
    static Statement pivot(const QStringList &ids, const QString &startDate, const QString &startTime,
                           const QString &endDate, const QString &endTime);
    // Unix time of each time stamp, then per id its smallest good value.
    static Statement report(const QStringList &ids, const QString &startDate, const QString &endDate);

    // The chosen ids as the reads use them. Any 64-bit integer can be an id (a script may store a
    // negative one), so a position whose id names no parameter of an existing device, whose rows
    // the pivot's joins left out, is simply absent from positions.
    struct Plan
    {
        // Per configured id, the list positions that show it.
        QHash<qint64, QVector<int>> positions;
        // The configured ids that are read, each once, in list order.
        QVector<qint64> distinct;
        // The first position's id when it is configured: its flag marks the session breaks.
        std::optional<qint64> first;
    };
    // Plans the ids of a list with the statement configured() on query; false when it fails. The
    // work grows with the list, not with its square: however long, it is read once.
    static bool plan(QSqlQuery &query, const QStringList &ids, Plan *plan);

    // The ids among the given that name a parameter of an existing device: rows of other ids
    // take no part in the reads.
    static Statement configured(const QVector<qint64> &ids);
    // Where the rows of a page begin: at the range's start, after a time stamp bound as one more
    // value, or after the NULL time stamp, which every other ranks after.
    enum class After { Start, Bound, Null };
    // A range's rows of the ids (distinct, configured), ordered by time stamp: dateTime,
    // idParameter, value and flag as REAL, the bytes of a dateTime that is a text, from where
    // after says (Bound: after the time stamp of the row whose rowid is bound).
    static Statement rows(const QVector<qint64> &ids, const QString &start, const QString &end, bool hasStart,
                          bool hasEnd, After after = After::Start);
    // The number of the range's time stamps that are no session break of the parameter first
    // (none: no time stamp is).
    static Statement timeStampCount(const QVector<qint64> &ids, std::optional<qint64> first, const QString &start,
                                    const QString &end, bool hasStart, bool hasEnd);
    // The time stamp that is no session break of first with skip such time stamps before it, and
    // the rowid of a row that holds it.
    static Statement timeStampAt(const QVector<qint64> &ids, std::optional<qint64> first, qint64 skip,
                                 const QString &start, const QString &end, bool hasStart, bool hasEnd);
    // A range's good rows of the ids: Unix time (an integer, 0 where the engine reads no time),
    // dateTime, idParameter, value, then the bytes of dateTime and of value where each is a text;
    // the rows of one time stamp together. byUnixTime: ordered by
    // the Unix time as a number; else in the stored order of dateTime, which is time order only
    // where every time stamp is written alike, and needs no sort.
    static Statement reportRows(const QVector<qint64> &ids, const QString &startDate, const QString &endDate,
                                bool byUnixTime);

    // The date bounds of a listing: "WHERE dateTime >= ? " when hasStart, then "AND dateTime <= ? "
    // (or "WHERE ...") when hasEnd; start and end are bound in that order.
    static void appendDateBounds(Statement *st, const QString &start, const QString &end, bool hasStart, bool hasEnd);

    static QString generalInfoSql();
    static QString parametersSql();

    // The statement with its bound values written in as quoted SQL literals, for tools that
    // run the same query without binding.
    static QString literal(const Statement &statement);
};
