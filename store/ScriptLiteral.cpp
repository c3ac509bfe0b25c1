/*
 * Reads the text of a script-language array or object literal into a QVariant tree, and converts
 * such values to text and to numbers by the script language's own rules. LiteralReader walks the
 * text once with a single position, each read method advancing past what it consumed, and keeps
 * only the first error together with its offset. parse wraps the reader with a length limit, and
 * parseArray then drops absent elements. Arrays become QVariantList, objects QVariantMap, strings
 * QString and every number a double. null becomes a QVariant holding nullptr, while undefined and
 * holes become an invalid QVariant, a difference that toText and toNumber keep. stringToNumber
 * serves both the reader, which hands it decimal text it has already checked, and toNumber.
 */
#include "ScriptLiteral.h"

#include <QLocale>
#include <QVariantMap>

#include <cmath>
#include <limits>

namespace {

// The four characters that end a line in the script grammar: LF, CR, and the Unicode line and
// paragraph separators.
bool isLineTerminator(QChar c)
{
    const ushort u = c.unicode();
    return u == 0x0A || u == 0x0D || u == 0x2028 || u == 0x2029;
}

// White space as the script grammar knows it (tab, VT, FF, space, NBSP, BOM, any Zs) plus line ends.
bool isScriptSpace(QChar c)
{
    const ushort u = c.unicode();
    if (u == 0x09 || u == 0x0B || u == 0x0C || u == 0x20 || u == 0xA0 || u == 0xFEFF)
        return true;
    return isLineTerminator(c) || c.category() == QChar::Separator_Space;
}

bool isIdentifierStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('$') || c == QLatin1Char('_');
}

// Adds decimal digits of any script, combining marks, connector punctuation and the zero-width
// joiners U+200C and U+200D.
bool isIdentifierPart(QChar c)
{
    return isIdentifierStart(c) || c.isDigit() || c.category() == QChar::Mark_NonSpacing
        || c.category() == QChar::Mark_SpacingCombining || c.category() == QChar::Punctuation_Connector
        || c.unicode() == 0x200C || c.unicode() == 0x200D;
}

// Gives the value 0 to 15 of a hex digit, or -1; every caller tests for -1 before using the
// result.
int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// ASCII 0 to 9 only. A digit of another script, which QChar::isDigit accepts, never starts or
// continues a number.
bool isDecimalDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Holds a reference to the text, which must outlive the reader. m_pos is the only moving state,
// and every error message reports it.
class LiteralReader
{
public:
    explicit LiteralReader(const QString &text) : m_text(text), m_length(text.size()) {}

    // The top level must be an array or an object, so a bare 5 or 'x' is refused even though
    // readValue could read either. Space and comments may surround the literal, and any number of
    // semicolons may follow it, so "[1];;" parses.
    bool readDocument(QVariant *value)
    {
        skipSpace();
        if (m_pos >= m_length)
            return fail(QStringLiteral("Unexpected end of input"));
        const QChar first = m_text.at(m_pos);
        if (first != QLatin1Char('[') && first != QLatin1Char('{'))
            return fail(QStringLiteral("Expected an array or an object literal"));
        if (!readValue(value, 0))
            return false;
        skipSpace();
        // A statement terminator after the literal is still just the literal.
        while (m_pos < m_length && m_text.at(m_pos) == QLatin1Char(';')) {
            ++m_pos;
            skipSpace();
        }
        if (m_pos < m_length)
            return fail(QStringLiteral("Unexpected text after the literal"));
        return true;
    }

    QString error() const { return m_error; }

private:
    // Only the first failure is recorded. Outer readers that fail afterwards return false without
    // overwriting it, so "[1 ?]" reports "Expected , or ] in an array at offset 3".
    bool fail(const QString &what)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1 at offset %2").arg(what, QString::number(m_pos));
        return false;
    }

    // Returns a null QChar at the end of the text, which equals none of the punctuation the
    // callers look for.
    QChar peek() const { return m_pos < m_length ? m_text.at(m_pos) : QChar(); }

    // A line comment stops before its line end, which the next pass of the loop then skips as
    // space. An unterminated block comment jumps to the end and fails. Callers that ignore the
    // result then fail at the end of input, while the recorded message stays the comment one.
    bool skipSpace()
    {
        while (m_pos < m_length) {
            const QChar c = m_text.at(m_pos);
            if (isScriptSpace(c)) {
                ++m_pos;
            } else if (c == QLatin1Char('/') && m_pos + 1 < m_length && m_text.at(m_pos + 1) == QLatin1Char('/')) {
                while (m_pos < m_length && !isLineTerminator(m_text.at(m_pos)))
                    ++m_pos;
            } else if (c == QLatin1Char('/') && m_pos + 1 < m_length && m_text.at(m_pos + 1) == QLatin1Char('*')) {
                const int end = m_text.indexOf(QLatin1String("*/"), m_pos + 2);
                if (end < 0) {
                    m_pos = m_length;
                    return fail(QStringLiteral("Unterminated comment"));
                }
                m_pos = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // depth counts the brackets already open. The test comes before opening another, so at most
    // MaxDepth levels nest and the next bracket fails with "Nesting too deep".
    bool readValue(QVariant *value, int depth)
    {
        if (!skipSpace())
            return false;
        if (m_pos >= m_length)
            return fail(QStringLiteral("Unexpected end of input"));
        const QChar c = m_text.at(m_pos);
        if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
            if (depth >= ScriptLiteral::MaxDepth)
                return fail(QStringLiteral("Nesting too deep"));
            return c == QLatin1Char('[') ? readArray(value, depth + 1) : readObject(value, depth + 1);
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            QString s;
            if (!readString(&s))
                return false;
            *value = s;
            return true;
        }
        // Space or comments may follow the sign, so "- 5" reads as -5. Only one sign is taken:
        // "--5" fails as a malformed number, because readUnsignedNumber reads no sign.
        if (c == QLatin1Char('-') || c == QLatin1Char('+')) {
            // A sign is the unary operator of the script language, applied to a number that follows.
            ++m_pos;
            skipSpace();
            double d = 0;
            if (!readUnsignedNumber(&d))
                return false;
            *value = c == QLatin1Char('-') ? -d : d;
            return true;
        }
        if (isDecimalDigit(c) || c == QLatin1Char('.')) {
            double d = 0;
            if (!readUnsignedNumber(&d))
                return false;
            *value = d;
            return true;
        }
        // These six words are the only ones accepted. undefined becomes an invalid QVariant, the
        // same as a hole, so parseArray drops it just as it drops a hole.
        if (isIdentifierStart(c)) {
            const QString word = readIdentifier();
            if (word == QLatin1String("true"))
                *value = true;
            else if (word == QLatin1String("false"))
                *value = false;
            else if (word == QLatin1String("null"))
                *value = QVariant::fromValue(nullptr);
            else if (word == QLatin1String("undefined"))
                *value = QVariant();
            else if (word == QLatin1String("NaN"))
                *value = std::numeric_limits<double>::quiet_NaN();
            else if (word == QLatin1String("Infinity"))
                *value = std::numeric_limits<double>::infinity();
            else
                return fail(QStringLiteral("Unexpected identifier \"%1\"").arg(word.left(40)));
            return true;
        }
        return fail(QStringLiteral("Unexpected character"));
    }

    // Infinity and NaN are globals of the language; a literal text may carry them after a sign.
    bool readUnsignedNumber(double *out)
    {
        if (m_pos >= m_length)
            return fail(QStringLiteral("Unexpected end of input"));
        if (isIdentifierStart(m_text.at(m_pos))) {
            const int start = m_pos;
            const QString word = readIdentifier();
            if (word == QLatin1String("Infinity")) {
                *out = std::numeric_limits<double>::infinity();
                return true;
            }
            if (word == QLatin1String("NaN")) {
                *out = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            // Moves back to the start of the word so the error's offset points at it.
            m_pos = start;
            return fail(QStringLiteral("Expected a number"));
        }
        const int start = m_pos;
        // Hex digits are summed in a double, so a long run loses precision instead of overflowing.
        // A letter right after the digits, as in "0x1g", fails in checkNumberEnd.
        if (m_text.at(m_pos) == QLatin1Char('0') && m_pos + 1 < m_length
            && (m_text.at(m_pos + 1) == QLatin1Char('x') || m_text.at(m_pos + 1) == QLatin1Char('X'))) {
            m_pos += 2;
            double d = 0;
            int digits = 0;
            while (m_pos < m_length && hexValue(m_text.at(m_pos)) >= 0) {
                d = d * 16 + hexValue(m_text.at(m_pos));
                ++m_pos;
                ++digits;
            }
            if (digits == 0)
                return fail(QStringLiteral("Malformed hexadecimal number"));
            *out = d;
            return checkNumberEnd();
        }
        if (m_text.at(m_pos) == QLatin1Char('0') && m_pos + 1 < m_length && isDecimalDigit(m_text.at(m_pos + 1))) {
            // Legacy octal (017 is 15) unless a digit 8 or 9 makes it decimal, as non-strict scripts read it.
            int end = m_pos + 1;
            bool octal = true;
            while (end < m_length && isDecimalDigit(m_text.at(end))) {
                if (m_text.at(end).unicode() >= '8')
                    octal = false;
                ++end;
            }
            // Only all-octal runs are read here. "019" falls through, and the decimal code below
            // reads it as 19.
            if (octal) {
                double d = 0;
                for (int i = m_pos + 1; i < end; ++i)
                    d = d * 8 + (m_text.at(i).unicode() - '0');
                m_pos = end;
                *out = d;
                return checkNumberEnd();
            }
        }
        // From here the text is decimal: integer digits, an optional fraction and an optional
        // exponent.
        while (m_pos < m_length && isDecimalDigit(m_text.at(m_pos)))
            ++m_pos;
        const bool intDigits = m_pos > start;
        // Up to 15 digits without a fraction or an exponent spell their integer exactly: the
        // common case of a long list of ids, read without a text of its own.
        if (intDigits && m_pos - start <= 15
            && (m_pos >= m_length
                || (m_text.at(m_pos) != QLatin1Char('.') && m_text.at(m_pos) != QLatin1Char('e')
                    && m_text.at(m_pos) != QLatin1Char('E')))) {
            // Fifteen digits stay below 10^15, well inside both qint64 and the range below 2^53
            // where a double holds every integer exactly.
            qint64 n = 0;
            for (int i = start; i < m_pos; ++i)
                n = n * 10 + (m_text.at(i).unicode() - '0');
            *out = double(n);
            return checkNumberEnd();
        }
        // The fraction may have no digits when the integer part has some, as in "5.", and the
        // integer part may be empty, as in ".5". A lone "." fails below.
        bool fracDigits = false;
        if (m_pos < m_length && m_text.at(m_pos) == QLatin1Char('.')) {
            ++m_pos;
            const int fracStart = m_pos;
            while (m_pos < m_length && isDecimalDigit(m_text.at(m_pos)))
                ++m_pos;
            fracDigits = m_pos > fracStart;
        }
        if (!intDigits && !fracDigits)
            return fail(QStringLiteral("Malformed number"));
        // The exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
        if (m_pos < m_length && (m_text.at(m_pos) == QLatin1Char('e') || m_text.at(m_pos) == QLatin1Char('E'))) {
            ++m_pos;
            if (m_pos < m_length && (m_text.at(m_pos) == QLatin1Char('+') || m_text.at(m_pos) == QLatin1Char('-')))
                ++m_pos;
            const int expStart = m_pos;
            while (m_pos < m_length && isDecimalDigit(m_text.at(m_pos)))
                ++m_pos;
            if (m_pos == expStart)
                return fail(QStringLiteral("Malformed exponent"));
        }
        *out = ScriptLiteral::stringToNumber(m_text.mid(start, m_pos - start));
        return checkNumberEnd();
    }

    // "3in" or "1.5.2" is not a number followed by something, it is a syntax error.
    bool checkNumberEnd()
    {
        if (m_pos < m_length) {
            const QChar c = m_text.at(m_pos);
            if (isIdentifierStart(c) || isDecimalDigit(c) || c == QLatin1Char('.'))
                return fail(QStringLiteral("Malformed number"));
        }
        return true;
    }

    // Takes the longest run of identifier characters. The result is never empty, because every
    // caller has already seen an identifier start.
    QString readIdentifier()
    {
        const int start = m_pos;
        while (m_pos < m_length && isIdentifierPart(m_text.at(m_pos)))
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }

    // Either quote may open a string, and only the same quote closes it, so an apostrophe inside
    // double quotes needs no escape. The opening quote must be at m_pos.
    bool readString(QString *out)
    {
        const QChar quote = m_text.at(m_pos++);
        QString s;
        while (true) {
            if (m_pos >= m_length)
                return fail(QStringLiteral("Unterminated string"));
            const QChar c = m_text.at(m_pos);
            if (c == quote) {
                ++m_pos;
                break;
            }
            // The browser's JSON may carry U+2028 and U+2029 raw inside a text; only CR and LF end a line there.
            if (c.unicode() == 0x0A || c.unicode() == 0x0D)
                return fail(QStringLiteral("Line end inside a string"));
            if (c != QLatin1Char('\\')) {
                s.append(c);
                ++m_pos;
                continue;
            }
            ++m_pos;
            if (m_pos >= m_length)
                return fail(QStringLiteral("Unterminated string"));
            // The character after the backslash selects the escape; the position has already moved
            // past it.
            const QChar e = m_text.at(m_pos++);
            switch (e.unicode()) {
            case 'n': s.append(QLatin1Char('\n')); break;
            case 't': s.append(QLatin1Char('\t')); break;
            case 'r': s.append(QLatin1Char('\r')); break;
            case 'b': s.append(QLatin1Char('\b')); break;
            case 'f': s.append(QLatin1Char('\f')); break;
            case 'v': s.append(QLatin1Char('\v')); break;
            case 'x':
            case 'u': {
                const int count = e == QLatin1Char('x') ? 2 : 4;
                if (m_pos + count > m_length)
                    return fail(QStringLiteral("Malformed escape"));
                int code = 0;
                for (int i = 0; i < count; ++i) {
                    const int h = hexValue(m_text.at(m_pos + i));
                    if (h < 0)
                        return fail(QStringLiteral("Malformed escape"));
                    code = code * 16 + h;
                }
                m_pos += count;
                s.append(QChar(static_cast<ushort>(code)));
                break;
            }
            case '\r':
                // A backslash before a line end continues the string on the next line.
                if (m_pos < m_length && m_text.at(m_pos) == QLatin1Char('\n'))
                    ++m_pos;
                break;
            // A backslash before LF, U+2028 or U+2029 is also a continuation and adds nothing to
            // the string.
            case '\n':
            case 0x2028:
            case 0x2029:
                break;
            default:
                if (e.unicode() >= '0' && e.unicode() <= '7') {
                    // Legacy octal escape of non-strict scripts: up to three digits, at most \377.
                    int code = e.unicode() - '0';
                    // A first digit of 0 to 3 allows two more digits, and 4 to 7 allows one more,
                    // so the largest code is \377, which is 255. "\101" gives 65, while "\400"
                    // gives 32 followed by a literal '0'.
                    const int maxDigits = code <= 3 ? 2 : 1;
                    for (int i = 0; i < maxDigits && m_pos < m_length; ++i) {
                        const ushort d = m_text.at(m_pos).unicode();
                        if (d < '0' || d > '7')
                            break;
                        code = code * 8 + (d - '0');
                        ++m_pos;
                    }
                    s.append(QChar(static_cast<ushort>(code)));
                } else {
                    s.append(e);
                }
                break;
            }
        }
        *out = s;
        return true;
    }

    // After an element of an array or object: a comma for the next one, or the closing bracket.
    bool afterElement(QChar close, const QString &what, bool *closed)
    {
        skipSpace();
        if (m_pos >= m_length)
            return fail(QStringLiteral("Unterminated ") + what);
        const QChar c = m_text.at(m_pos);
        if (c != QLatin1Char(',') && c != close)
            return fail(QStringLiteral("Expected , or ") + close + QStringLiteral(" in an ") + what);
        // The comma or closer is consumed here. A comma followed by the closer, as in [1,] or
        // {a:1,}, therefore ends the literal without adding an element.
        ++m_pos;
        *closed = c == close;
        return true;
    }

    bool readArray(QVariant *value, int depth)
    {
        ++m_pos; // [
        QVariantList list;
        while (true) {
            skipSpace();
            if (m_pos >= m_length)
                return fail(QStringLiteral("Unterminated array"));
            QChar c = m_text.at(m_pos);
            if (c == QLatin1Char(']')) {
                ++m_pos;
                break;
            }
            if (c == QLatin1Char(',')) {
                // A hole: the element is absent, as [1,,2] has no element 1.
                list.append(QVariant());
                ++m_pos;
                continue;
            }
            // A comma after a value is consumed by afterElement, so only a second comma reaches
            // the hole branch above: [1,,2] has three entries, while [1,2,] has two.
            QVariant element;
            if (!readValue(&element, depth))
                return false;
            list.append(element);
            bool closed = false;
            if (!afterElement(QLatin1Char(']'), QStringLiteral("array"), &closed))
                return false;
            if (closed)
                break;
        }
        *value = list;
        return true;
    }

    bool readObject(QVariant *value, int depth)
    {
        ++m_pos; // {
        QVariantMap map;
        while (true) {
            skipSpace();
            if (m_pos >= m_length)
                return fail(QStringLiteral("Unterminated object"));
            QChar c = m_text.at(m_pos);
            if (c == QLatin1Char('}')) {
                ++m_pos;
                break;
            }
            QString key;
            // A key may be a quoted string, a number or a bare word; reserved words are allowed,
            // so true as a key becomes the text "true".
            if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                if (!readString(&key))
                    return false;
            } else if (isDecimalDigit(c) || c == QLatin1Char('.')) {
                double d = 0;
                if (!readUnsignedNumber(&d))
                    return false;
                key = ScriptLiteral::numberText(d);
            } else if (isIdentifierStart(c)) {
                key = readIdentifier();
            } else {
                return fail(QStringLiteral("Expected a property name"));
            }
            skipSpace();
            if (peek() != QLatin1Char(':'))
                return fail(QStringLiteral("Expected : after a property name"));
            ++m_pos;
            QVariant element;
            if (!readValue(&element, depth))
                return false;
            // A repeated key keeps its last value. QVariantMap orders keys by their text, not by
            // their position in the literal.
            map.insert(key, element);
            bool closed = false;
            if (!afterElement(QLatin1Char('}'), QStringLiteral("object"), &closed))
                return false;
            if (closed)
                break;
        }
        *value = map;
        return true;
    }

    const QString &m_text;
    const int m_length;
    int m_pos = 0;
    QString m_error;
};

// True only for the null literal. An invalid QVariant, from undefined or a hole, is not null here.
bool isNull(const QVariant &value)
{
    return value.userType() == QMetaType::Nullptr;
}

} // namespace

// The length limit is checked before any reading. On failure *value is left as it was, and either
// value or error may be null.
bool ScriptLiteral::parse(const QString &text, QVariant *value, QString *error)
{
    if (text.size() > MaxLength) {
        if (error)
            *error = QStringLiteral("Text too long");
        return false;
    }
    LiteralReader reader(text);
    QVariant result;
    if (!reader.readDocument(&result)) {
        if (error)
            *error = reader.error();
        return false;
    }
    if (value)
        *value = result;
    return true;
}

bool ScriptLiteral::parseArray(const QString &text, QVariantList *list, QString *error)
{
    QVariant value;
    if (!parse(text, &value, error))
        return false;
    // A top-level object fails here with "Not an array".
    if (value.userType() != QMetaType::QVariantList) {
        if (error)
            *error = QStringLiteral("Not an array");
        return false;
    }
    if (list) {
        // A hole is no element of the array: readers take the elements that are there.
        list->clear();
        const QVariantList elements = value.toList();
        for (const QVariant &element : elements) {
            if (element.isValid())
                list->append(element);
        }
    }
    return true;
}

// Lays out a number as the script language does. Negative zero gives "0", because it compares
// equal to 0.
QString ScriptLiteral::numberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    if (value == 0)
        return QStringLiteral("0");
    // A whole number below 2^53 is its digits: the common case of ids and counts, without the
    // search for the shortest digits.
    if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value))
        return QString::number(qint64(value));
    // Shortest round-trip digits, then laid out as the script language lays out a number.
    const QString e = QString::number(std::fabs(value), 'e', QLocale::FloatingPointShortest);
    // k is the count of significant digits and n is the position of the decimal point relative to
    // them. For 123.45 the text "1.2345e+02" gives digits "12345", k 5 and n 3, hence "123.45".
    const int ePos = e.indexOf(QLatin1Char('e'));
    QString digits = e.left(ePos);
    digits.remove(QLatin1Char('.'));
    const int k = digits.size();
    const int n = e.midRef(ePos + 1).toInt() + 1;
    QString out;
    // 1e21 has k 1 and n 22, so it takes the exponent form "1e+21". 0.000123 has n -3 and becomes
    // "0." followed by three zeros and "123". 1.5e-7 has n -6 and stays "1.5e-7".
    if (k <= n && n <= 21) {
        out = digits + QString(n - k, QLatin1Char('0'));
    } else if (0 < n && n <= 21) {
        out = digits.left(n) + QLatin1Char('.') + digits.mid(n);
    } else if (-6 < n && n <= 0) {
        out = QStringLiteral("0.") + QString(-n, QLatin1Char('0')) + digits;
    } else {
        out = digits.left(1);
        if (k > 1)
            out += QLatin1Char('.') + digits.mid(1);
        out += QLatin1Char('e') + QLatin1String(n - 1 >= 0 ? "+" : "-") + QString::number(std::abs(n - 1));
    }
    return value < 0 ? QLatin1Char('-') + out : out;
}

static QString nonNullText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

QString ScriptLiteral::toText(const QVariant &value)
{
    // Never a null text: bound into a statement, a null text would store NULL, not ''.
    if (!value.isValid())
        return QStringLiteral("");
    if (isNull(value))
        return QStringLiteral("null");
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QString:
        return nonNullText(value.toString());
    case QMetaType::QVariantList: {
        // Array join: absent and null elements are empty.
        const QVariantList list = value.toList();
        QStringList parts;
        parts.reserve(list.size());
        for (const QVariant &element : list)
            parts.append(isNull(element) ? QString() : toText(element));
        return nonNullText(parts.join(QLatin1Char(',')));
    }
    case QMetaType::QVariantMap:
        // Every object gives the same text, whatever its keys.
        return QStringLiteral("[object Object]");
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Integer types also pass through double, so a qint64 beyond 2^53 may be rounded before it
        // is laid out.
        return numberText(value.toDouble());
    default:
        return value.toString();
    }
}

// Trims script space at both ends, and an empty or all-space text gives 0. Only the shapes this
// grammar allows become numbers; "12px", "1,5" and "NaN" give NaN.
double ScriptLiteral::stringToNumber(const QString &text)
{
    int start = 0;
    int end = text.size();
    while (start < end && isScriptSpace(text.at(start)))
        ++start;
    while (end > start && isScriptSpace(text.at(end - 1)))
        --end;
    const QString s = text.mid(start, end - start);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (s.isEmpty())
        return 0;
    // Hex takes no sign: "0x1F" gives 31, while "-0x10" goes through the sign branch and fails as
    // decimal, giving NaN. "0x" alone is too short for this branch and also ends as NaN.
    if (s.size() > 2 && s.at(0) == QLatin1Char('0') && (s.at(1) == QLatin1Char('x') || s.at(1) == QLatin1Char('X'))) {
        double d = 0;
        for (int i = 2; i < s.size(); ++i) {
            const int h = hexValue(s.at(i));
            if (h < 0)
                return nan;
            d = d * 16 + h;
        }
        return d;
    }
    int i = 0;
    bool negative = false;
    if (s.at(0) == QLatin1Char('+') || s.at(0) == QLatin1Char('-')) {
        negative = s.at(0) == QLatin1Char('-');
        i = 1;
    }
    const QString rest = s.mid(i);
    // Infinity must match its letter case exactly after an optional sign; "inf" and "infinity"
    // give NaN.
    if (rest == QLatin1String("Infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Only the decimal grammar: digits, an optional point, an optional exponent.
    int p = 0;
    int intDigits = 0;
    int fracDigits = 0;
    while (p < rest.size() && isDecimalDigit(rest.at(p))) {
        ++p;
        ++intDigits;
    }
    if (p < rest.size() && rest.at(p) == QLatin1Char('.')) {
        ++p;
        while (p < rest.size() && isDecimalDigit(rest.at(p))) {
            ++p;
            ++fracDigits;
        }
    }
    if (intDigits + fracDigits == 0)
        return nan;
    if (p < rest.size() && (rest.at(p) == QLatin1Char('e') || rest.at(p) == QLatin1Char('E'))) {
        ++p;
        if (p < rest.size() && (rest.at(p) == QLatin1Char('+') || rest.at(p) == QLatin1Char('-')))
            ++p;
        int expDigits = 0;
        while (p < rest.size() && isDecimalDigit(rest.at(p))) {
            ++p;
            ++expDigits;
        }
        if (expDigits == 0)
            return nan;
    }
    if (p != rest.size())
        return nan;
    // "5." and ".5" are numbers to the script language; the C locale reader wants digits on both sides.
    QString canonical = rest;
    // "5." becomes "5.0", ".5" becomes "0.5", and "5.e3" becomes "5.0e3".
    if (intDigits == 0)
        canonical.prepend(QLatin1Char('0'));
    const int dot = canonical.indexOf(QLatin1Char('.'));
    if (dot >= 0 && (dot + 1 == canonical.size() || !isDecimalDigit(canonical.at(dot + 1))))
        canonical.insert(dot + 1, QLatin1Char('0'));
    bool ok = false;
    double d = QLocale::c().toDouble(canonical, &ok);
    if (!ok) {
        // Out of range: the C reader refuses, the script language gives Infinity or 0.
        d = std::strtod(canonical.toLatin1().constData(), nullptr);
    }
    // The sign was taken off before parsing and is applied here, so "-0" gives negative zero.
    return negative ? -d : d;
}

// undefined gives NaN and null gives 0. An array goes through its text, so [] is 0, [5] is 5 and
// [1,2] is NaN. Any object is NaN.
double ScriptLiteral::toNumber(const QVariant &value)
{
    if (!value.isValid())
        return std::numeric_limits<double>::quiet_NaN();
    if (isNull(value))
        return 0;
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::QString:
        return stringToNumber(value.toString());
    case QMetaType::QVariantList:
        return stringToNumber(toText(value));
    case QMetaType::QVariantMap:
        return std::numeric_limits<double>::quiet_NaN();
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toDouble();
    default:
        return stringToNumber(value.toString());
    }
}

bool ScriptLiteral::toInt32Unwrapped(const QVariant &value, qint32 *result)
{
    // Checks that the truncated number fits qint32, so 3.9 gives 3 while 2147483648 is refused
    // instead of wrapping; *result is written only on success. A NaN passes these tests, since
    // every comparison with it is false, and toInt32 turns it into 0.
    const double number = std::trunc(toNumber(value));
    if (std::isinf(number) || number < double(std::numeric_limits<qint32>::min()) ||
        number > double(std::numeric_limits<qint32>::max()))
        return false;
    *result = toInt32(value);
    return true;
}

// Wraps modulo 2^32: 4294967297 gives 1, -1 gives 4294967295 before the final cast and hence -1,
// and 3000000000 gives -1294967296. NaN and the infinities give 0.
qint32 ScriptLiteral::toInt32(const QVariant &value)
{
    const double d = toNumber(value);
    if (!std::isfinite(d))
        return 0;
    const double two32 = 4294967296.0;
    // fmod keeps the sign of the dividend, so a negative remainder is shifted up into range on the
    // next line.
    double m = std::fmod(std::trunc(d), two32);
    if (m < 0)
        m += two32;
    // m is now an exact integer in [0, 2^32), so the conversion to an unsigned 32-bit value is defined.
    const quint32 bits = static_cast<quint32>(m);
    return static_cast<qint32>(bits);
}
