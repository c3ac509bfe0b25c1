#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

// The text form of the configuration script "Dalvoren_cfg.sql": one comment line, then one
// INSERT statement per line. Writing, and the reading of an uploaded script.
//
// The rule of the reading: every file that the program's export writes, from every state that
// its own calls can reach, is taken back with the same rows; beyond that a script is refused
// only when it cannot be the whole of one:
//  - a line is read as UTF-8, strictly, the same wherever it stands: a byte-order mark before
//    the first line is no part of it, so that line starts with "/*" (and is passed over) with
//    the mark or without it; a mark anywhere else is a character that no statement holds;
//  - it holds no SMTP row: the export's last table, so the download was cut short;
//  - what refuses a database file refuses it too (its ids, its logins, its references; see
//    ConfigManager).
// A script of a 0.1.0 database, whose tables had no users and no mail server yet, is given the
// default administrator and mail row, as the conversion of such a database gives them.
class ConfigScript
{
public:
    // The tables the script carries, in the order written (no MQTT connections, archive or log).
    static const QStringList &exportedTables();

    // "/* Dalvoran ver: 0.2.0, arch: 0.1.2, create time: ... */" without the line feed.
    static QString headerLine(const QDateTime &now);

    // "INSERT INTO t (a,b) VALUES('1',NULL);" without the line feed.
    static QString rowLine(const QString &table, const QStringList &columns, const QVariantList &values);

    // One value as SQL text that fits on one line: NULL, or a quoted text with quotes doubled.
    // Line feeds, carriage returns and zero characters are spliced in as char(n), so the value
    // reads back unchanged through the one-statement-per-line import. A blob is X'..'.
    static QString valueText(const QVariant &value);

    // A name as it stands when it is a plain identifier, else double-quoted.
    static QString identifier(const QString &name);

    enum LineKind { Ignored, Insert, Refused };
    // What an uploaded script line is: blank or only comments (Ignored), one INSERT INTO one of
    // the exported tables with at most a closing semicolon (Insert), or anything else (Refused,
    // with the reason in why): no ATTACH, PRAGMA, COMMIT or second statement ever runs.
    static LineKind lineKind(const QString &line, QString *why = nullptr);

    // Runs the lines of an uploaded script on db (the program's empty tables, inside a
    // transaction): empty when every line was taken, else the refusal.
    static QByteArray runLines(QIODevice *device, const QSqlDatabase &db);

    // After the lines have run and the version passed: adds what a 0.1.0 script lacks, then
    // empty when db holds a whole configuration, else the refusal.
    static QByteArray completeConfiguration(const QSqlDatabase &db);
};
