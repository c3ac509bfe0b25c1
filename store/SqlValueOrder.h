#pragma once

#include <QByteArray>
#include <QVariant>

class QSqlQuery;

// The order in which the engine ranks the values of a column of the default (binary) collation,
// in ORDER BY, GROUP BY, MIN and MAX: NULL first, then numbers (integers and reals by their
// value, exactly), then texts, then blobs (by their bytes, a prefix first). A file the program
// did not write itself may hold any of them in any column, and a read must rank them as the
// engine would on the same rows.
//
// Texts rank by the bytes the file holds, in its encoding (UTF-8, UTF-16le or UTF-16be): the
// binary collation compares those bytes as they are, so a text is ranked and told apart by them,
// never by its reading as a string, which merges bytes that are no UTF-8 and noncharacters into
// U+FFFD and knows nothing of the file's encoding. A read takes them as CAST(x AS BLOB) gives
// them (textBytesSql).
class SqlValueOrder
{
public:
    // A value as the driver gives it (a blob is a byte array, the empty blob a null one, an
    // integer a 64-bit integer, a real a double, a text a string, NULL any other null) and, for a
    // text, the bytes the file holds.
    struct Value
    {
        QVariant value;
        QByteArray text;
    };

    // The value of column at, with the text's bytes from column bytesAt.
    static Value read(const QSqlQuery &query, int at, int bytesAt);
    // The expression that gives a column's text bytes (NULL for any other value).
    static QString textBytesSql(const QString &column);

    // Negative, 0 or positive as a ranks before, with or after b. Two NULLs are one value, as in
    // GROUP BY.
    static int compare(const Value &a, const Value &b);
    // Whether the value is SQL NULL (an empty blob is not).
    static bool isNull(const QVariant &v) { return classOf(v) == Null; }
    // compare(a, b) == 0, without ranking texts and blobs.
    static bool equal(const Value &a, const Value &b);

private:
    enum Class { Null, Integer, Real, Text, Blob };
    static Class classOf(const QVariant &v);
    // The engine compares an integer with a real exactly, not through a double.
    static int compareIntegerReal(qint64 i, double r);
};
