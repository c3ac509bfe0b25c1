/*
 * Ranks values read from a query as the engine does under binary collation. read pairs each value
 * with its text bytes, which come from a second column built by textBytesSql. classOf sorts a
 * value into NULL, integer, real, text or blob. compare decides numbers by their value, using
 * compareIntegerReal for an integer against a real, then ranks the classes and compares texts and
 * blobs by their bytes. equal compares two texts by their bytes directly.
 */
#include "SqlValueOrder.h"

#include <QByteArray>
#include <QSqlQuery>
#include <QString>

#include <cmath>
#include <cstring>

SqlValueOrder::Class SqlValueOrder::classOf(const QVariant &v)
{
    // A null double, integer or string counts as NULL, but a byte array is a blob even when null,
    // since the empty blob arrives that way; any type not listed is NULL.
    switch (int(v.type())) {
    case QMetaType::QByteArray:
        return Blob;
    case QMetaType::Double:
    case QMetaType::Float:
        return v.isNull() ? Null : Real;
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
        return v.isNull() ? Null : Integer;
    case QMetaType::QString:
        return v.isNull() ? Null : Text;
    default:
        return Null;
    }
}

int SqlValueOrder::compareIntegerReal(qint64 i, double r)
{
    if (std::isnan(r))
        return 0; // the engine keeps no NaN; as its long double comparison would, neither ranks first
    // Every integer lies within [-2^63, 2^63); a real outside it ranks beyond every integer.
    if (r < -9223372036854775808.0)
        return 1;
    if (r >= 9223372036854775808.0)
        return -1;
    // The cast truncates toward zero. For i = -3 and r = -3.5, whole is -3 and the fraction -0.5
    // is negative, so the integer ranks after; for i = 3 and r = 3.5 it ranks before.
    const qint64 whole = qint64(r); // in range: the real's integer part, exactly
    if (i != whole)
        return i < whole ? -1 : 1;
    // Equal integer parts: the real's fraction decides.
    const double fraction = r - double(whole);
    return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

static int compareBlobs(const QByteArray &a, const QByteArray &b)
{
    const int n = qMin(a.size(), b.size());
    // memcmp runs only over the common prefix and never with a length of zero; on an equal prefix
    // the shorter ranks first, so "ab" precedes "abc".
    const int c = n > 0 ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

SqlValueOrder::Value SqlValueOrder::read(const QSqlQuery &query, int at, int bytesAt)
{
    Value v{query.value(at), QByteArray()};
    // Only a text needs the second column, which holds NULL for every other value anyway.
    if (classOf(v.value) == Text)
        v.text = query.value(bytesAt).toByteArray();
    return v;
}

QString SqlValueOrder::textBytesSql(const QString &column)
{
    return QStringLiteral("CASE WHEN typeof(%1) = 'text' THEN CAST(%1 AS BLOB) END").arg(column);
}

int SqlValueOrder::compare(const Value &va, const Value &vb)
{
    const QVariant &a = va.value;
    const QVariant &b = vb.value;
    const Class ca = classOf(a);
    const Class cb = classOf(b);
    if (ca == Real && cb == Real) {
        const double x = a.toDouble();
        const double y = b.toDouble();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const bool numberA = ca == Integer || ca == Real;
    const bool numberB = cb == Integer || cb == Real;
    if (numberA && numberB) {
        if (ca == Integer && cb == Integer) {
            const qint64 x = a.toLongLong();
            const qint64 y = b.toLongLong();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        // compareIntegerReal takes the integer first, so its result is negated when a is the real.
        return ca == Integer ? compareIntegerReal(a.toLongLong(), b.toDouble())
                             : -compareIntegerReal(b.toLongLong(), a.toDouble());
    }
    // Class ranks are NULL 0, numbers 1, texts 2 and blobs 3; equal ranks fall through to a
    // comparison within the class.
    const int rankA = numberA ? 1 : ca == Null ? 0 : ca == Text ? 2 : 3;
    const int rankB = numberB ? 1 : cb == Null ? 0 : cb == Text ? 2 : 3;
    if (rankA != rankB)
        return rankA < rankB ? -1 : 1;
    if (ca == Text)
        return compareBlobs(va.text, vb.text);
    if (ca == Blob)
        return compareBlobs(*static_cast<const QByteArray *>(a.constData()),
                            *static_cast<const QByteArray *>(b.constData()));
    return 0; // two NULLs
}

bool SqlValueOrder::equal(const Value &a, const Value &b)
{
    if (classOf(a.value) == Text && classOf(b.value) == Text)
        return a.text == b.text;
    return compare(a, b) == 0;
}
