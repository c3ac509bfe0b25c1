/*
 * Collects output bytes in a list of heap pieces and formats numbers and times for it. Appends
 * write through m_at into the open piece and count down m_free; when a write does not fit, grow
 * closes that piece, trimmed to what was written, and opens a new one. closePiece has to run
 * before the pieces are read, so take, writeTo and appendText each call it first. formatNumber and
 * reportTime are static and touch no writer state.
 */
#include "ArchiveText.h"

#include <QDateTime>
#include <QIODevice>

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The first piece of an empty writer is 64 KiB, every later one 1 MiB, unless a single append
// needs more.
const int kFirstPieceBytes = 64 * 1024;
const int kPieceBytes = 1024 * 1024;

// Copies a C string without its terminator and returns the count of bytes copied; out must have
// room for them.
int copy(char *out, const char *text)
{
    const int length = int(strlen(text));
    memcpy(out, text, size_t(length));
    return length;
}

} // namespace

// The archive's numbers read as Qt's shortest 'g' form: the shortest digits that read back as
// the same double, in exponent form when the decimal point would stand more than three places
// before the first digit, or more than five zeros would follow the last one. The exponent form
// is then the one std::to_chars writes (at least two exponent digits).
int ArchiveText::formatNumber(double value, char *out)
{
    if (std::isnan(value))
        return copy(out, "nan");
    if (std::isinf(value))
        return copy(out, value > 0 ? "inf" : "-inf");
    if (value == 0)
        return copy(out, "0");
    char *p = out;
    // Whole numbers of up to 15 digits, the common case, need no digit search.
    if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
        qint64 whole = qint64(value);
        if (whole < 0) {
            *p++ = '-';
            whole = -whole;
        }
        char digits[20] = {};
        int n = 0;
        while (whole > 0) {
            digits[n++] = char('0' + whole % 10);
            whole /= 10;
        }
        // digits holds the number in reverse order, so this counts its trailing zeros; the loop
        // stops because a nonzero whole number has a nonzero digit. Example: 1200 has 2 and is
        // written "1200"; 10000000 has 7 and goes on to "1e+07".
        int zeros = 0;
        while (digits[zeros] == '0')
            ++zeros;
        if (zeros <= 5) {
            while (n > 0)
                *p++ = digits[--n];
            return int(p - out);
        }
        // Drops a '-' already written, since the exponent text carries its own sign.
        p = out;
    }
    char sci[kNumberBytes];
    // With no precision given, to_chars writes the shortest digits that read back as value; one
    // byte is kept for the terminator that atoi stops at.
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci - 1, value, std::chars_format::scientific);
    *r.ptr = '\0';
    const int sciLength = int(r.ptr - sci);
    const char *e = static_cast<const char *>(memchr(sci, 'e', size_t(sciLength)));
    const int exponent = atoi(e + 1);
    // The digits without sign and point.
    char digits[kNumberBytes];
    int n = 0;
    for (const char *c = sci; c < e; ++c) {
        if (*c >= '0' && *c <= '9')
            digits[n++] = *c;
    }
    // Example: 0.00012 is "1.2e-04", so point is -3 and n is 2, written "0.00012"; 0.000012 gives
    // point -4 and stays "1.2e-05".
    const int point = exponent + 1; // digits before the decimal point
    if (point < -3 || point - n > 5) {
        memcpy(out, sci, size_t(sciLength));
        return sciLength;
    }
    if (value < 0)
        *p++ = '-';
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = point; i < 0; ++i)
            *p++ = '0';
        memcpy(p, digits, size_t(n));
        p += n;
    } else if (point >= n) {
        memcpy(p, digits, size_t(n));
        p += n;
        for (int i = n; i < point; ++i)
            *p++ = '0';
    } else {
        // Example: 123.45 is "1.2345e+02", point 3 and n 5, written "123", ".", "45".
        memcpy(p, digits, size_t(point));
        p += point;
        *p++ = '.';
        memcpy(p, digits + point, size_t(n - point));
        p += n - point;
    }
    return int(p - out);
}

QByteArray ArchiveText::reportTime(qint64 unixTime)
{
    // Years 1970 to 9999 by the civil calendar; Qt's own text elsewhere.
    if (unixTime < 0 || unixTime >= 253402300800LL)
        return QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toLatin1();
    const qint64 days = unixTime / 86400;
    const int secs = int(unixTime % 86400);
    // Days since 1970-01-01 to year, month and day (proleptic Gregorian, eras of 400 years).
    const qint64 z = days + 719468;
    // Traced for unixTime 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1,
    // month 1 and year 369 + 1600 + 1 = 1970.
    const qint64 era = z / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    // Exactly 19 characters with no terminator; the year goes in as two pairs, enough because it
    // is at most 9999.
    char text[19];
    auto two = [](char *at, int v) {
        at[0] = char('0' + v / 10);
        at[1] = char('0' + v % 10);
    };
    two(text, day);
    text[2] = '.';
    two(text + 3, month);
    text[5] = '.';
    two(text + 6, year / 100);
    two(text + 8, year % 100);
    text[10] = ' ';
    two(text + 11, secs / 3600);
    text[13] = ':';
    two(text + 14, secs / 60 % 60);
    text[16] = ':';
    two(text + 17, secs % 60);
    return QByteArray(text, 19);
}

void ArchiveText::closePiece()
{
    if (m_piece.isNull())
        return;
    m_piece.resize(int(m_at - m_piece.constData()));
    m_pieces.push_back(std::move(m_piece));
    // Resets the moved-from array so that isNull marks no open piece on the next call.
    m_piece = QByteArray();
    m_at = nullptr;
    m_free = 0;
}

void ArchiveText::grow(int atLeast)
{
    closePiece();
    const int bytes = qMax(atLeast, m_pieces.empty() ? kFirstPieceBytes : kPieceBytes);
    m_piece.resize(bytes);
    m_at = m_piece.data();
    m_free = bytes;
}

void ArchiveText::append(const char *data, int length)
{
    // Nothing to add may come before the first piece exists (an empty separator, an empty cell),
    // and copying nothing to no piece is not a copy the library allows.
    if (length <= 0)
        return;
    if (m_free < length)
        grow(length);
    memcpy(m_at, data, size_t(length));
    m_at += length;
    m_free -= length;
    m_size += length;
}

void ArchiveText::appendCell(int roundedFlag, const char *value, int length)
{
    if (roundedFlag == 0)
        append(value, length);
    else if (roundedFlag == 2)
        appendLiteral("---");
    else
        appendLiteral("???");
}

void ArchiveText::appendNumber(double value)
{
    char text[kNumberBytes];
    append(text, formatNumber(value, text));
}

void ArchiveText::appendInteger(qint64 value)
{
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    append(text, int(r.ptr - text));
}

void ArchiveText::appendJsonNumber(double value)
{
    if (std::isfinite(value))
        appendNumber(value);
    else
        appendLiteral("null");
}

void ArchiveText::appendJsonText(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x20 && u != '"' && u != '\\' && u != 0x7f) {
            append(u <= 0xff ? char(u) : '?');
            continue;
        }
        switch (u) {
        case '"': appendLiteral("\\\""); break;
        case '\\': appendLiteral("\\\\"); break;
        case '\n': appendLiteral("\\n"); break;
        case '\r': appendLiteral("\\r"); break;
        case '\t': appendLiteral("\\t"); break;
        case '\b': appendLiteral("\\b"); break;
        case '\f': appendLiteral("\\f"); break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[(u >> 4) & 0xf], hex[u & 0xf]};
            append(escaped, 6);
        }
        }
    }
}

void ArchiveText::appendUtf8(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            append(text.toUtf8());
            return;
        }
    }
    for (const QChar c : text)
        append(char(c.unicode()));
}

// Both texts close their open pieces first, so other's last bytes are moved and this text's next
// append starts a piece after other's; when other holds nothing, this text keeps its open piece.
void ArchiveText::appendText(ArchiveText &&other)
{
    other.closePiece();
    if (other.m_pieces.empty())
        return;
    closePiece();
    for (QByteArray &piece : other.m_pieces)
        m_pieces.push_back(std::move(piece));
    m_size += other.m_size;
    other.m_pieces.clear();
    other.m_size = 0;
}

QByteArray ArchiveText::take()
{
    closePiece();
    QByteArray whole;
    // One piece is moved out without a copy; otherwise the array is reserved to m_size once and
    // each piece freed right after copying. With no pieces the result is empty.
    if (m_pieces.size() == 1) {
        whole = std::move(m_pieces.front());
    } else {
        whole.reserve(int(m_size));
        for (QByteArray &piece : m_pieces) {
            whole.append(piece);
            piece = QByteArray();
        }
    }
    m_pieces.clear();
    m_size = 0;
    return whole;
}

bool ArchiveText::writeTo(QIODevice *device)
{
    closePiece();
    bool ok = true;
    // After the first short write the && skips every later write; the pieces are dropped either
    // way.
    for (const QByteArray &piece : m_pieces)
        ok = ok && device->write(piece) == piece.size();
    m_pieces.clear();
    m_size = 0;
    return ok;
}
