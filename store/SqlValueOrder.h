#pragma once

#include <QVariant>

// The order in which the engine ranks the values of a column of the default (binary) collation,
// in ORDER BY, GROUP BY, MIN and MAX: NULL first, then numbers (integers and reals by their
// value, exactly), then texts (by their UTF-8 bytes), then blobs (by their bytes, a prefix first).
// A file the program did not write itself may hold any of them in any column, and a read must
// rank them as the engine would on the same rows.
//
// The values are as the SQL driver gives them: a blob is a byte array (the empty blob a null
// one), an integer a 64-bit integer, a real a double, a text a string, and NULL any other null.
class SqlValueOrder
{
public:
    // Negative, 0 or positive as a ranks before, with or after b. Two NULLs are one value, as in
    // GROUP BY.
    static int compare(const QVariant &a, const QVariant &b);
    // Whether the value is SQL NULL (an empty blob is not).
    static bool isNull(const QVariant &v) { return classOf(v) == Null; }
    // compare(a, b) == 0, without ranking texts and blobs.
    static bool equal(const QVariant &a, const QVariant &b);

private:
    enum Class { Null, Integer, Real, Text, Blob };
    static Class classOf(const QVariant &v);
    // The engine compares an integer with a real exactly, not through a double.
    static int compareIntegerReal(qint64 i, double r);
};
