/*
 * Writes the configuration script as one comment header and one INSERT line per row, and reads an
 * uploaded script back line by line. Export goes through rowLine, which spells names with
 * identifier and values with valueText so that every statement fits on one line. Import goes
 * through runLines: each line is decoded as strict UTF-8 and classed by lineKind, which uses
 * tokenize. Only INSERT lines run on the caller's database, and refusalOf explains an INSERT the
 * engine refuses. completeConfiguration runs after all lines: it adds the default rows a 0.1.0
 * script lacks and refuses a script with no SMTP row.
 */
#include "ConfigScript.h"

#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "ValueText.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextCodec>

#include <cmath>

namespace {

const QString kApplicationVersion = QStringLiteral("0.2.0");
const QString kArchiveVersion = QStringLiteral("0.1.2");

// One lexical unit of a line. end is one past its last character, including a closing quote, so
// refusalOf can splice another table name over tokens.at(2).
struct Token
{
    // Text is a single-quoted literal. QuotedName covers double quotes, backticks and brackets.
    // Other is one character that starts no word, such as a dot, comma, semicolon or digit.
    enum Kind { Word, QuotedName, Text, Other };
    Kind kind;
    QString text;
    int start = 0; // where it stands in the line
    int end = 0;
};

bool isWordStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

// Digits and '$' may continue a word but never start one: "12" gives two Other tokens, while "a12"
// is one Word.
bool isWordPart(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

// Splits a line as SQLite reads it: quoted texts and names kept whole, comments dropped.
bool tokenize(const QString &line, QList<Token> *tokens, QString *why)
{
    const int n = line.size();
    int i = 0;
    while (i < n) {
        const QChar c = line.at(i);
        if (c.isSpace()) {
            ++i;
        } else if (c == QLatin1Char('-') && i + 1 < n && line.at(i + 1) == QLatin1Char('-')) {
            // A -- comment runs to the end of the line, so nothing after it becomes a token.
            break;
        } else if (c == QLatin1Char('/') && i + 1 < n && line.at(i + 1) == QLatin1Char('*')) {
            const int end = line.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            QString text;
            int j = i + 1;
            bool closed = false;
            while (j < n) {
                if (line.at(j) == close) {
                    // A doubled quote stands for one; brackets have no escape.
                    if (close != QLatin1Char(']') && j + 1 < n && line.at(j + 1) == close) {
                        text += close;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                text += line.at(j++);
            }
            // An unterminated quote is the only failure; lineKind turns it into Refused with this
            // reason.
            if (!closed) {
                if (why)
                    *why = QStringLiteral("unterminated quote");
                return false;
            }
            // The token holds the content without its quotes, with doubled quotes collapsed:
            // 'it''s' gives the text it's, and [a b] gives the QuotedName a b.
            tokens->append({c == QLatin1Char('\'') ? Token::Text : Token::QuotedName, text, i, j});
            i = j;
        } else if (isWordStart(c)) {
            int j = i + 1;
            while (j < n && isWordPart(line.at(j)))
                ++j;
            tokens->append({Token::Word, line.mid(i, j - i), i, j});
            i = j;
        } else {
            tokens->append({Token::Other, QString(c), i, i + 1});
            ++i;
        }
    }
    return true;
}

// The bytes as UTF-8 text; false when they are not valid UTF-8. A byte-order mark is a
// character here like any other: the caller takes off the one that may open the file.
bool decodeUtf8(const QByteArray &bytes, QString *text)
{
    // IgnoreHeader stops the codec from dropping a leading byte-order mark, so a mark that reaches
    // here stays a character in the line.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    *text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    // A multibyte sequence cut off at the end is counted in remainingChars, so it fails just like
    // an invalid byte.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QByteArray invalidScript(const QString &details)
{
    return buildErrorJson(QStringLiteral("Imported file is invalid"), details);
}

// The engine's refusal of an INSERT line, with the table, the column and the value that it
// refused where its text leaves them out ("datatype mismatch" names nothing, "UNIQUE constraint
// failed: T.c" no value). The line's values are worked out by running it into a table of the
// same columns without types or constraints, which is dropped again.
QString refusalOf(const QSqlDatabase &db, const QString &line, const QString &error)
{
    QList<Token> tokens;
    if (!tokenize(line, &tokens, nullptr) || tokens.size() < 3)
        return error;
    // The third token is the table name; lineKind has already checked this for every line that
    // reached the engine.
    const QString table = tokens.at(2).text;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    QStringList columns;
    QString key;
    // The second column of table_info is the column name. The sixth is its position in the primary
    // key, and 1 marks the first key column.
    if (!query.exec(QStringLiteral("PRAGMA main.table_info(") + ConfigScript::identifier(table) + QLatin1Char(')')))
        return error;
    while (query.next()) {
        columns << query.value(1).toString();
        if (query.value(5).toInt() == 1)
            key = columns.last();
    }
    QString column;
    const QString failed = QStringLiteral("constraint failed: ");
    const int named = error.indexOf(failed);
    if (error.startsWith(QLatin1String("datatype mismatch"))) {
        column = key; // only a row id refuses a value for its type
    } else if (named >= 0) {
        // From "UNIQUE constraint failed: T.a, T.b" this keeps "T.a" and then "a"; only the first
        // named column is used.
        const QString what = error.mid(named + failed.size()).section(QLatin1Char(','), 0, 0).trimmed();
        column = what.section(QLatin1Char('.'), 1);
    }
    // Without a column that the table lists, the engine's text goes back unchanged.
    if (column.isEmpty() || SchemaCatalogue::indexOfName(columns, column) < 0)
        return error;
    column = columns.at(SchemaCatalogue::indexOfName(columns, column));
    const QString c = ConfigScript::identifier(column);
    QString condition;
    // The condition picks the row the engine refused. A datatype mismatch is a non-null value that
    // is not an integer. A NOT NULL failure is the null. Any other failure is a value already in
    // the real table, or one given more than once by this line.
    if (error.startsWith(QLatin1String("datatype mismatch")))
        condition = QStringLiteral("%1 IS NOT NULL AND NOT (CAST(%1 AS INTEGER) = %1)").arg(c);
    else if (error.startsWith(QLatin1String("NOT NULL")))
        condition = QStringLiteral("%1 IS NULL").arg(c);
    else
        condition = QStringLiteral("%1 IN (SELECT %1 FROM main.%2) OR (SELECT count(*) FROM temp.importShadow o WHERE o.%1 = "
                                   "importShadow.%1) > 1")
                        .arg(c, ConfigScript::identifier(table));
    QStringList untyped;
    for (const QString &name : qAsConst(columns))
        untyped << ConfigScript::identifier(name);
    QString value;
    // The shadow table has the same columns with no types or constraints, so the refused line runs
    // into it without failing.
    if (query.exec(QStringLiteral("CREATE TEMP TABLE importShadow (") + untyped.join(QLatin1Char(',')) + QLatin1Char(')'))) {
        // For example, "INSERT INTO Devices (a) VALUES(1);" becomes "INSERT INTO temp.importShadow
        // (a) VALUES(1);", keeping the text before and after the name token.
        const QString shadowed = line.left(tokens.at(2).start) + QStringLiteral("temp.importShadow") + line.mid(tokens.at(2).end);
        if (query.exec(shadowed) &&
            query.exec(QStringLiteral("SELECT ") + c + QStringLiteral(" FROM temp.importShadow WHERE ") + condition +
                       QStringLiteral(" LIMIT 1")) &&
            query.next())
            value = ConfigScript::valueText(query.value(0));
        // The SELECT is released first, so that no open statement on the shadow table can block
        // the DROP.
        query.finish();
        query.exec(QStringLiteral("DROP TABLE temp.importShadow"));
    }
    // value stays empty when any step above failed, and then only the engine's text is reported.
    if (value.isEmpty())
        return error;
    // For example, "NOT NULL constraint failed: Views.name (table Views, column name, value
    // NULL)".
    return error + QStringLiteral(" (table %1, column %2, value %3)").arg(table, column, value);
}

// The databases from before the Users and SMTP tables.
bool predatesUsers(const QString &version)
{
    // Only this exact version counts; an empty version, meaning no Settings row, does not.
    return version == QLatin1String("0.1.0");
}

} // namespace

const QStringList &ConfigScript::exportedTables()
{
    // lineKind accepts only these names. SMTP is last, so completeConfiguration reads a missing
    // SMTP row as a download cut short.
    static const QStringList tables = {
        QStringLiteral("Devices"),           QStringLiteral("ReadIterations"), QStringLiteral("ConfiguredParameters"),
        QStringLiteral("Views"),             QStringLiteral("SerialConnections"), QStringLiteral("TCPConnections"),
        QStringLiteral("Alarms"),            QStringLiteral("Settings"),       QStringLiteral("Users"),
        QStringLiteral("SMTP"),
    };
    return tables;
}

QString ConfigScript::headerLine(const QDateTime &now)
{
    return QStringLiteral("/* Dalvoran ver: ") + kApplicationVersion + QStringLiteral(", arch: ") + kArchiveVersion +
           QStringLiteral(", create time: ") + now.toString(Qt::TextDate) + QStringLiteral(" */");
}

QString ConfigScript::identifier(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    // A name of letters, digits and underscores, not starting with a digit, stays bare. Any other
    // name is double-quoted with inner quotes doubled: my"col becomes "my""col".
    if (plain.match(name).hasMatch())
        return name;
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString ConfigScript::valueText(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("NULL");
    QString text;
    switch (value.userType()) {
    case QMetaType::QByteArray:
        // A blob becomes a hex literal: the bytes 0x01 0xAB give X'01ab'.
        return QStringLiteral("X'") + QString::fromLatin1(value.toByteArray().toHex()) + QLatin1Char('\'');
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // SQLite reads an out-of-range literal as infinity; "inf" would come back as a text.
        if (std::isinf(d))
            text = d > 0 ? QStringLiteral("9e999") : QStringLiteral("-9e999");
        else
            text = ValueText::fromDouble(d);
        break;
    }
    default:
        // Integers, texts and other types take their QVariant text form and are quoted below.
        text = value.toString();
        break;
    }
    // An empty text stays an empty text: writing it as NULL would change the row and make a
    // NOT NULL column (a view's name) refuse its own backup.
    QString out;
    out.reserve(text.size() + 2);
    // open tells whether a quoted run is in progress; any tells whether a piece was already
    // written, so that the next piece is joined with ||.
    bool open = false;
    bool any = false;
    for (const QChar c : qAsConst(text)) {
        const ushort u = c.unicode();
        // For example, "a\nb" gives 'a'||char(10)||'b'. "\n" alone gives just char(10), with no
        // empty quotes around it.
        if (u == '\n' || u == '\r' || u == 0) {
            if (open) {
                out += QLatin1Char('\'');
                open = false;
            }
            if (any)
                out += QLatin1String("||");
            out += QStringLiteral("char(%1)").arg(u);
            any = true;
            continue;
        }
        if (!open) {
            if (any)
                out += QLatin1String("||");
            out += QLatin1Char('\'');
            open = true;
            any = true;
        }
        // A single quote is doubled inside the quoted run: O'Brien becomes 'O''Brien'.
        if (c == QLatin1Char('\''))
            out += QLatin1Char('\'');
        out += c;
    }
    if (open)
        out += QLatin1Char('\'');
    if (!any)
        out = QStringLiteral("''");
    return out;
}

// Columns and values are written in the order given; nothing here checks that their counts match.
QString ConfigScript::rowLine(const QString &table, const QStringList &columns, const QVariantList &values)
{
    QStringList names;
    names.reserve(columns.size());
    for (const QString &column : columns)
        names << identifier(column);
    QStringList texts;
    texts.reserve(values.size());
    for (const QVariant &value : values)
        texts << valueText(value);
    return QStringLiteral("INSERT INTO ") + identifier(table) + QStringLiteral(" (") + names.join(QLatin1Char(',')) +
           QStringLiteral(") VALUES(") + texts.join(QLatin1Char(',')) + QStringLiteral(");");
}

ConfigScript::LineKind ConfigScript::lineKind(const QString &line, QString *why)
{
    QList<Token> tokens;
    if (!tokenize(line, &tokens, why))
        return Refused;
    // A line that is blank, or only comments, leaves no tokens.
    if (tokens.isEmpty())
        return Ignored;
    auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return Refused;
    };
    // The first two tokens must be the words INSERT and INTO in any letter case. A quoted "INSERT"
    // is not a Word, so it is refused.
    if (tokens.size() < 3 || tokens.at(0).kind != Token::Word ||
        tokens.at(0).text.compare(QLatin1String("INSERT"), Qt::CaseInsensitive) != 0 ||
        tokens.at(1).kind != Token::Word || tokens.at(1).text.compare(QLatin1String("INTO"), Qt::CaseInsensitive) != 0)
        return refuse(QStringLiteral("only INSERT INTO statements are allowed"));
    const Token &table = tokens.at(2);
    bool known = false;
    // The table may be bare or quoted, as "Devices" or [Devices]; a text literal such as 'Devices'
    // never matches.
    if (table.kind == Token::Word || table.kind == Token::QuotedName) {
        for (const QString &name : exportedTables())
            known = known || name.compare(table.text, Qt::CaseInsensitive) == 0;
    }
    // "main.Devices" or "other.Devices" would name a table of another schema.
    if (!known || (tokens.size() > 3 && tokens.at(3).kind == Token::Other && tokens.at(3).text == QLatin1String(".")))
        return refuse(QStringLiteral("INSERT INTO a table that the configuration does not hold"));
    // A semicolon may only be the last token. One inside a quoted text is part of a Text token,
    // and a trailing -- comment was already dropped, so "...); -- note" passes.
    for (int i = 3; i < tokens.size(); ++i) {
        if (tokens.at(i).kind == Token::Other && tokens.at(i).text == QLatin1String(";") && i != tokens.size() - 1)
            return refuse(QStringLiteral("more than one statement on a line"));
    }
    return Insert;
}

QByteArray ConfigScript::runLines(QIODevice *device, const QSqlDatabase &db)
{
    QSqlQuery query(db);
    int lineNumber = 0;
    // A null device reads no lines and gives the empty result, meaning success.
    while (device) {
        QByteArray bytes = device->readLine();
        if (bytes.isEmpty())
            break;
        ++lineNumber;
        // The byte-order mark is removed only before the first line, so any later mark stays and
        // lineKind refuses it.
        if (lineNumber == 1 && bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        if (bytes.startsWith("/*"))
            continue;
        const int zero = bytes.indexOf('\0');
        // Everything from a zero byte on is dropped before the line is decoded.
        if (zero >= 0)
            bytes.truncate(zero);
        // Scripts edited on another system end their lines with CR LF.
        while (bytes.endsWith('\n') || bytes.endsWith('\r'))
            bytes.chop(1);
        // A script saved in another encoding would have its letters changed for good.
        QString line;
        if (!decodeUtf8(bytes, &line))
            return invalidScript(
                QStringLiteral("Line %1: the text is not UTF-8; save the script as UTF-8.").arg(lineNumber));
        QString why;
        switch (lineKind(line, &why)) {
        case Ignored:
            break;
        case Refused:
            return invalidScript(QStringLiteral("Line %1: %2").arg(QString::number(lineNumber), why));
        case Insert:
            if (!query.exec(line))
                return invalidScript(refusalOf(db, line, Database::errorText(query.lastError())));
            break;
        }
    }
    // An empty array tells the caller that every line was taken.
    return QByteArray();
}

QByteArray ConfigScript::completeConfiguration(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto queryError = [&query] {
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    };
    const auto count = [&query](const char *table, qint64 *rows) {
        if (!query.exec(QStringLiteral("SELECT count(*) FROM ") + QLatin1String(table)) || !query.next())
            return false;
        *rows = query.value(0).toLongLong();
        return true;
    };
    if (!query.exec(QStringLiteral("SELECT archiveVersion FROM Settings")))
        return queryError();
    // With no Settings row, the version stays empty and no defaults are added.
    const bool hasSettings = query.next();
    const QString version = hasSettings ? query.value(0).toString() : QString();
    qint64 users = 0;
    qint64 smtp = 0;
    if (!count("Users", &users) || !count("SMTP", &smtp))
        return queryError();
    if (predatesUsers(version)) {
        // Each default row is inserted only into a table that is still empty, so rows the script
        // brought are kept.
        if ((users == 0 && !query.exec(SchemaCatalogue::defaultAdminInsert())) ||
            (smtp == 0 && !query.exec(SchemaCatalogue::defaultSmtpInsert())))
            return buildErrorJson(QStringLiteral("INSERT error"), Database::errorText(query.lastError()));
        // SMTP is counted again because a default row may have just been inserted.
        if (!count("SMTP", &smtp))
            return queryError();
    }
    if (smtp == 0)
        return invalidScript(QStringLiteral("The script holds no row of SMTP: it is not a whole configuration "
                                            "(cut short?)."));
    return QByteArray();
}
