/*
 * Checks Logs::addLog and Logs::getLogsGridData on a temporary database. It covers how messages
 * are escaped when stored, how type codes map to words, and how the listing filters by type, date
 * and time bounds and text. Delete mode must remove only the filtered rows, and nothing at all
 * when the filter is bad. Filter values must not change the query, and any stored message must
 * list as valid JSON. Requests go through CallReader::logs, which turns name/value pairs into the
 * call's parameters. Replies are JSON bytes, either parsed or compared byte for byte, and the
 * stored bytes are read back with the TempDatabase command-line helper.
 */
#include "Database.h"
#include "CallReader.h"
#include "Logs.h"
#include "TempDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QtTest>

class tst_Logs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void escaping_data();
    void escaping();
    void typeWords_data();
    void typeWords();
    void filters_data();
    void filters();
    void deleteMode();
    void emptyTable();
    void boundsAreValues();
    void storedMessagesAlwaysListAsJson_data();
    void storedMessagesAlwaysListAsJson();

private:
    // Rows with known times: ids 1..5.
    void insertFixture();
    // Runs a listing and parses the reply; if it is not a JSON array, the raw reply is printed and
    // an empty array is returned, so the caller's size check fails.
    QJsonArray listing(const t_GetArray &params);
    TempDatabase *m_db = nullptr;
};

void tst_Logs::init()
{
    m_db = new TempDatabase;
    QVERIFY(m_db->create());
}

void tst_Logs::cleanup()
{
    delete m_db;
    m_db = nullptr;
}

// The times sit around midnight (23:59:59, 00:00:00, 00:00:01) to test exactly where the bounds
// fall.
void tst_Logs::insertFixture()
{
    Database scope;
    QSqlQuery q(scope.handle());
    QVERIFY(q.exec("INSERT INTO Logs (idLogs, type, message, dateTime) VALUES "
                   "(1, 'info', 'Program started', '2026-03-01 08:00:00'),"
                   "(2, 'alarm', 'Pressure high', '2026-03-01 23:59:59'),"
                   "(3, 'warn', 'SMTP not configured.', '2026-03-02 00:00:00'),"
                   "(4, 'error', 'Unable to send mail.', '2026-03-02 12:30:00'),"
                   "(5, 'info', 'Mail send', '2026-03-03 00:00:01')"));
}

QJsonArray tst_Logs::listing(const t_GetArray &params)
{
    const QByteArray reply = Logs::getLogsGridData(CallReader::logs(params), false);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        qWarning("not an array: %s", reply.constData());
    return doc.array();
}

void tst_Logs::escaping_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("plain") << "Program started" << QByteArray("Program started");
    // Messages are stored with JSON-style escaping: a double quote becomes \" and a backslash
    // becomes \\.
    QTest::newRow("quote and backslash") << "a \"b\" c\\d" << QByteArray("a \\\"b\\\" c\\\\d");
    QTest::newRow("single quote untouched") << "it's" << QByteArray("it's");
    // A slash is escaped as \/ as well.
    QTest::newRow("slash") << "a/b" << QByteArray("a\\/b");
    QTest::newRow("line breaks and tab") << "1\n2\r3\t4" << QByteArray("1\\n2\\r3\\t4");
    QTest::newRow("other control character") << QStringLiteral("bell") + QChar(7) << QByteArray("bell\\u0007");
    // Stored exactly as given: SQL punctuation and the "%2" placeholder pass through untouched.
    QTest::newRow("quote, semicolon, placeholder") << "x'); DROP TABLE Logs; -- %2" << QByteArray("x'); DROP TABLE Logs; -- %2");
}

void tst_Logs::escaping()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, stored);
    Logs::addLog(Logs::Info, message);
    QCOMPARE(m_db->cli("SELECT message FROM Logs;"), stored + '\n');
    t_GetArray params;
    // Type 10 selects all types, so the single row is listed whatever its type.
    params.insert("eventsType", "10");
    const QJsonArray rows = listing(params);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toObject().value("message").toString(), message);
    QCOMPARE(rows.at(0).toObject().value("type").toString(), QStringLiteral("info"));
}

void tst_Logs::typeWords_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("word");
    QTest::newRow("1") << 1 << QByteArray("info");
    QTest::newRow("2") << 2 << QByteArray("alarm");
    QTest::newRow("3") << 3 << QByteArray("warn");
    QTest::newRow("4") << 4 << QByteArray("error");
    // Codes outside 1 to 4 are stored as info.
    QTest::newRow("7 counts as info") << 7 << QByteArray("info");
    QTest::newRow("0 counts as info") << 0 << QByteArray("info");
}

void tst_Logs::typeWords()
{
    QFETCH(int, code);
    QFETCH(QByteArray, word);
    Logs::addLog(code, QStringLiteral("m"));
    QCOMPARE(m_db->cli("SELECT type FROM Logs;"), word + '\n');
}

void tst_Logs::filters_data()
{
    QTest::addColumn<QStringList>("params"); // name=value pairs
    QTest::addColumn<QString>("expected");   // ids newest first, or "Query error"
    // A listing without eventsType is refused.
    QTest::newRow("no filter at all fails") << QStringList{} << "Query error";
    QTest::newRow("unknown type fails") << QStringList{"eventsType=5"} << "Query error";
    QTest::newRow("all types, newest first") << QStringList{"eventsType=10"} << "5,4,3,2,1";
    QTest::newRow("type alarm") << QStringList{"eventsType=2"} << "2";
    QTest::newRow("type info") << QStringList{"eventsType=1"} << "5,1";
    // A start date alone begins at midnight of that day, so rows 3 (00:00:00), 4 and 5 match.
    QTest::newRow("start date without time takes the whole day")
        << QStringList{"eventsType=10", "startDate=2026-03-02"} << "5,4,3";
    // An end date alone stops before that day: row 3, at exactly 2026-03-02 00:00:00, is left out.
    QTest::newRow("end date without time excludes the end day")
        << QStringList{"eventsType=10", "endDate=2026-03-02"} << "2,1";
    // With a time given, the end bound is inclusive, so row 2 at 23:59:59 matches.
    QTest::newRow("end of day bound includes 23:59:59")
        << QStringList{"eventsType=10", "endDate=2026-03-01", "endTime=23:59:59"} << "2,1";
    // Noon on the 1st to 12:30 on the 2nd takes in row 2, row 3 and row 4, which sits exactly on
    // the bound.
    QTest::newRow("both bounds")
        << QStringList{"eventsType=10", "startDate=2026-03-01", "startTime=12:00:00", "endDate=2026-03-02",
                       "endTime=12:30:00"} << "4,3,2";
    QTest::newRow("bounds and type")
        << QStringList{"eventsType=3", "startDate=2026-03-01", "endDate=2026-03-03"} << "3";
    // "mail" matches both "Unable to send mail." and "Mail send", so the match ignores case; "SMTP
    // not configured." does not match.
    QTest::newRow("text") << QStringList{"eventsType=10", "descContains=mail"} << "5,4";
    QTest::newRow("text and type") << QStringList{"eventsType=4", "descContains=mail"} << "4";
    QTest::newRow("text without type fails") << QStringList{"descContains=mail"} << "Query error";
}

// Splits each pair at its first '=', so a value may itself contain '='.
static t_GetArray toParams(const QStringList &pairs)
{
    t_GetArray params;
    for (const QString &pair : pairs) {
        const int eq = pair.indexOf('=');
        params.insert(pair.left(eq).toUtf8(), pair.mid(eq + 1).toUtf8());
    }
    return params;
}

void tst_Logs::filters()
{
    QFETCH(QStringList, params);
    QFETCH(QString, expected);
    insertFixture();
    const QByteArray reply = Logs::getLogsGridData(CallReader::logs(toParams(params)), false);
    // A refusal is an object with error true, the message "Query error" and non-empty details.
    if (expected == QLatin1String("Query error")) {
        const QJsonObject object = QJsonDocument::fromJson(reply).object();
        QCOMPARE(object.value("error").toBool(), true);
        QCOMPARE(object.value("message").toString(), expected);
        QVERIFY(!object.value("details").toString().isEmpty());
        return;
    }
    QStringList ids;
    for (const QJsonValue &row : QJsonDocument::fromJson(reply).array())
        ids << row.toObject().value("idLogs").toString();
    QCOMPARE(ids.join(','), expected);
    const QJsonObject first = QJsonDocument::fromJson(reply).array().at(0).toObject();
    // QJsonObject keys come out sorted, so this checks that a row has exactly these four members.
    QCOMPARE(first.keys(), (QStringList{"dateTime", "idLogs", "message", "type"}));
}

void tst_Logs::deleteMode()
{
    insertFixture();
    // Deleting type 1 removes the info rows 1 and 5.
    QCOMPARE(Logs::getLogsGridData(CallReader::logs(toParams({"eventsType=1"})), true), QByteArray("{\"success\":true}"));
    QCOMPARE(m_db->cli("SELECT idLogs FROM Logs ORDER BY idLogs;"), QByteArray("2\n3\n4\n"));
    // A filter that matches nothing still succeeds and deletes nothing.
    QCOMPARE(Logs::getLogsGridData(CallReader::logs(toParams({"eventsType=10", "descContains=nothing like it"})), true),
             QByteArray("{\"success\":true}"));
    QCOMPARE(m_db->cli("SELECT count(*) FROM Logs;"), QByteArray("3\n"));
    // A failed delete deletes nothing.
    QVERIFY(Logs::getLogsGridData(CallReader::logs(toParams({})), true).startsWith("{\"error\":true,\"message\":\"Query error\""));
    QCOMPARE(m_db->cli("SELECT count(*) FROM Logs;"), QByteArray("3\n"));
    // A type that is not read exactly deletes nothing either; 2^32 + 10 is never "all types".
    for (const char *type : {"4294967306", "0xa", "1e1", "10.0", "NaN", "10th"}) {
        QVERIFY2(Logs::getLogsGridData(CallReader::logs(toParams({QStringLiteral("eventsType=") + QLatin1String(type)})), true)
                     .startsWith("{\"error\":true,\"message\":\"Query error\""),
                 type);
        QCOMPARE(m_db->cli("SELECT count(*) FROM Logs;"), QByteArray("3\n"));
    }
}

void tst_Logs::emptyTable() { QCOMPARE(Logs::getLogsGridData(CallReader::logs(toParams({"eventsType=10"})), false), QByteArray("[]")); }

void tst_Logs::boundsAreValues()
{
    insertFixture();
    // Each bound in turn carries a UNION over Users; the reply must stay a JSON array and must
    // never contain Admin, which no log message holds.
    const QString injected = QStringLiteral("x' UNION SELECT idUsers,username,password,permissions FROM Users --");
    for (const char *name : {"startDate", "startTime", "endDate", "endTime", "descContains"}) {
        t_GetArray params = toParams({"eventsType=10"});
        params.insert(name, injected.toUtf8());
        const QByteArray reply = Logs::getLogsGridData(CallReader::logs(params), false);
        QVERIFY2(!reply.contains("Admin"), name);
        QVERIFY2(QJsonDocument::fromJson(reply).isArray(), reply.constData());
    }
    // Deleting with a hostile bound removes only what the bound selects.
    t_GetArray params = toParams({"eventsType=10"});
    // The text is matched literally, finds no message, and so leaves all five rows in place.
    params.insert("descContains", "' OR 1=1 --");
    QCOMPARE(Logs::getLogsGridData(CallReader::logs(params), true), QByteArray("{\"success\":true}"));
    QCOMPARE(m_db->cli("SELECT count(*) FROM Logs;"), QByteArray("5\n"));
}

void tst_Logs::storedMessagesAlwaysListAsJson_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QByteArray>("listed"); // the message member's bytes between its quotes
    QTest::addColumn<QString>("parsed");
    // Text already escaped the way addLog stores it is listed unchanged.
    QTest::newRow("escaped as stored today") << "a \\\"b\\\" c\\\\d \\/ 1\\n2\\u0007"
                                             << QByteArray("a \\\"b\\\" c\\\\d \\/ 1\\n2\\u0007")
                                             << QStringLiteral("a \"b\" c\\d / 1\n2") + QChar(7);
    QTest::newRow("plain") << "Program started" << QByteArray("Program started") << "Program started";
    QTest::newRow("raw quote") << "say \"hi\"" << QByteArray("say \\\"hi\\\"") << "say \"hi\"";
    QTest::newRow("raw line feed") << "1\n2" << QByteArray("1\\n2") << "1\n2";
    QTest::newRow("raw control character") << QStringLiteral("a") + QChar(1) << QByteArray("a\\u0001")
                                           << QStringLiteral("a") + QChar(1);
    // A backslash that does not start a valid escape is doubled on output.
    QTest::newRow("backslash without escape") << "C:\\data" << QByteArray("C:\\\\data") << "C:\\data";
    QTest::newRow("backslash at the end") << "end\\" << QByteArray("end\\\\") << "end\\";
    QTest::newRow("short unicode escape") << "x\\u12" << QByteArray("x\\\\u12") << "x\\u12";
}

// Rows of a restored older database may hold what the log's own escaping never writes.
void tst_Logs::storedMessagesAlwaysListAsJson()
{
    QFETCH(QString, stored);
    QFETCH(QByteArray, listed);
    QFETCH(QString, parsed);
    {
        Database scope;
        QSqlQuery q(scope.handle());
        // A fixed id and time let the whole expected reply be written out; the bound value stores
        // the text exactly as given.
        q.prepare("INSERT INTO Logs (idLogs, type, message, dateTime) VALUES (7, 'info', ?, '2026-03-01 08:00:00')");
        q.addBindValue(stored);
        QVERIFY(q.exec());
    }
    const QByteArray reply = Logs::getLogsGridData(CallReader::logs(toParams({"eventsType=10"})), false);
    // The reply is compared byte for byte, including the member order idLogs, type, message,
    // dateTime.
    QCOMPARE(reply, "[{\"idLogs\":\"7\",\"type\":\"info\",\"message\":\"" + listed +
                        "\",\"dateTime\":\"2026-03-01 08:00:00\"}]");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(doc.array().first().toObject().value("message").toString(), parsed);
}

QTEST_GUILESS_MAIN(tst_Logs)
#include "tst_Logs.moc"
