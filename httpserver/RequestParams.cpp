#include "RequestParams.h"

#include <limits>

namespace RequestParams {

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

int integer(const t_GetArray &params, const QByteArray &name, int fallback)
{
    const auto it = params.constFind(name);
    if (it == params.constEnd())
        return fallback;
    bool ok = false;
    const int value = upToZero(it.value()).toInt(&ok, 10);
    return ok ? value : 0;
}

static bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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
    // Blanks around the number are what the plain reading has always passed over.
    QByteArray text = upToZero(it.value());
    int from = 0;
    int to = text.size();
    while (from < to && isBlank(text.at(from)))
        ++from;
    while (to > from && isBlank(text.at(to - 1)))
        --to;
    text = text.mid(from, to - from);
    bool digits = false;
    for (const char c : text)
        digits = digits || (c >= '0' && c <= '9');
    if (!digits) {
        if (namesNumber(text))
            return false;
        *value = 0;
        return true;
    }
    int at = 0;
    const bool negative = text.at(0) == '-';
    if (negative || text.at(0) == '+')
        ++at;
    if (at == text.size())
        return false;
    // Accumulated as a negative number, whose range holds the smallest 64-bit value too.
    qint64 result = 0;
    for (; at < text.size(); ++at) {
        const char c = text.at(at);
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (result < (std::numeric_limits<qint64>::min() + digit) / 10)
            return false;
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == std::numeric_limits<qint64>::min())
            return false;
        result = -result;
    }
    *value = result;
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
    const QList<QByteArray> values = params.values(name);
    for (const QByteArray &value : values)
        if (value != values.first())
            return true;
    return false;
}

} // namespace RequestParams
