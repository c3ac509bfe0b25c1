/*
 * Reads named values from a request's decoded parameter map, either leniently (the value added
 * last) or strictly, refusing a name whose repeated values differ. Text is cut at the first zero
 * byte and decoded as UTF-8. Numbers are read in base 10: loosely by integer(), or exactly by
 * exactInteger(), whose ranged form narrows the plain one. The refusing overloads only ever set
 * the flag they are handed, so one flag can gather refusals across several reads.
 */
#include "RequestParams.h"

#include <algorithm>

namespace RequestParams {

// Cuts at the first zero byte: "ab\0cd" gives "ab"; a value without one is returned whole.
static QByteArray upToZero(const QByteArray &value)
{
    const int zero = value.indexOf('\0');
    return zero < 0 ? value : value.left(zero);
}

bool has(const t_GetArray &params, const QByteArray &name) { return params.contains(name); }

QByteArray raw(const t_GetArray &params, const QByteArray &name) { return params.value(name); }

QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback)
{
    const auto it = params.constFind(name);
    if (it == params.constEnd())
        return fallback;
    return QString::fromUtf8(upToZero(it.value()));
}

QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback, bool *refused)
{
    if (conflicting(params, name)) {
        *refused = true;
        return fallback;
    }
    return text(params, name, fallback);
}

QByteArray raw(const t_GetArray &params, const QByteArray &name, bool *refused)
{
    if (conflicting(params, name)) {
        *refused = true;
        return QByteArray();
    }
    return raw(params, name);
}

int integer(const t_GetArray &params, const QByteArray &name, int fallback)
{
    const auto it = params.constFind(name);
    if (it == params.constEnd())
        return fallback;
    bool ok = false;
    const int value = upToZero(it.value()).toInt(&ok, 10);
    // A value that is present but unreadable, such as "12x" or "", gives 0 rather than the
    // fallback.
    return ok ? value : 0;
}

// Whether a text with no decimal integer in it still means a number to someone: NaN and infinity
// as script and C print them.
static bool namesNumber(const QByteArray &text)
{
    const QByteArray word = text.toLower();
    const QByteArray bare = word.startsWith('+') || word.startsWith('-') ? word.mid(1) : word;
    return bare == "nan" || bare == "inf" || bare == "infinity";
}

bool exactInteger(const t_GetArray &params, const QByteArray &name, qint64 fallback, qint64 *value)
{
    const auto it = params.constFind(name);
    if (it == params.constEnd()) {
        *value = fallback;
        return true;
    }
    if (conflicting(params, name))
        return false;
    // Blanks around the number are what the plain reading has always passed over.
    const QByteArray text = upToZero(it.value()).trimmed();
    // No digit at all: "", "abc" and "-" read as 0, while the NaN and infinity words are refused
    // because they do name a number.
    if (std::none_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (namesNumber(text))
            return false;
        *value = 0;
        return true;
    }
    // Base 10 alone, the whole text, and no overflow: anything else is refused.
    bool ok = false;
    const qlonglong read = text.toLongLong(&ok, 10);
    if (!ok)
        return false;
    *value = read;
    return true;
}

bool exactInteger(const t_GetArray &params, const QByteArray &name, qint64 fallback, qint64 min, qint64 max,
                  qint64 *value)
{
    qint64 read = 0;
    if (!exactInteger(params, name, fallback, &read) || read < min || read > max)
        return false;
    *value = read;
    return true;
}

bool conflicting(const t_GetArray &params, const QByteArray &name)
{
    // An absent or single value never conflicts, and neither do equal repeats such as a=1&a=1.
    const QList<QByteArray> values = params.values(name);
    for (const QByteArray &value : values)
        if (value != values.first())
            return true;
    return false;
}

} // namespace RequestParams
