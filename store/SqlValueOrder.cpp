#include "SqlValueOrder.h"

#include <QByteArray>
#include <QString>

#include <cmath>
#include <cstring>

SqlValueOrder::Class SqlValueOrder::classOf(const QVariant &v)
{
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
    const qint64 whole = qint64(r); // in range: the real's integer part, exactly
    if (i != whole)
        return i < whole ? -1 : 1;
    // Equal integer parts: the real's fraction decides.
    const double fraction = r - double(whole);
    return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

// Texts rank by their UTF-8 bytes, that is by code point; UTF-16 units rank otherwise only where
// a surrogate meets a unit of U+E000 to U+FFFF.
static int compareTexts(const QString &a, const QString &b)
{
    const QChar *p = a.constData();
    const QChar *q = b.constData();
    const int n = qMin(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        ushort x = p[i].unicode();
        ushort y = q[i].unicode();
        if (x == y)
            continue;
        if (x >= 0xD800 && y >= 0xD800) {
            // Surrogates go above U+E000..U+FFFF, which go down into their place.
            x = x >= 0xE000 ? ushort(x - 0x800) : ushort(x + 0x2000);
            y = y >= 0xE000 ? ushort(y - 0x800) : ushort(y + 0x2000);
        }
        return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

static int compareBlobs(const QByteArray &a, const QByteArray &b)
{
    const int n = qMin(a.size(), b.size());
    const int c = n > 0 ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int SqlValueOrder::compare(const QVariant &a, const QVariant &b)
{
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
        return ca == Integer ? compareIntegerReal(a.toLongLong(), b.toDouble())
                             : -compareIntegerReal(b.toLongLong(), a.toDouble());
    }
    const int rankA = numberA ? 1 : ca == Null ? 0 : ca == Text ? 2 : 3;
    const int rankB = numberB ? 1 : cb == Null ? 0 : cb == Text ? 2 : 3;
    if (rankA != rankB)
        return rankA < rankB ? -1 : 1;
    if (ca == Text)
        return compareTexts(*static_cast<const QString *>(a.constData()), *static_cast<const QString *>(b.constData()));
    if (ca == Blob)
        return compareBlobs(*static_cast<const QByteArray *>(a.constData()),
                            *static_cast<const QByteArray *>(b.constData()));
    return 0; // two NULLs
}

bool SqlValueOrder::equal(const QVariant &a, const QVariant &b)
{
    const Class ca = classOf(a);
    if (ca == Text && classOf(b) == Text)
        return *static_cast<const QString *>(a.constData()) == *static_cast<const QString *>(b.constData());
    return compare(a, b) == 0;
}
