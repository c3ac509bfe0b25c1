/*
 * Checks SettingsManager against the Settings row of a temporary database, whose fresh row holds
 * 0.1.2, 5000, 10, 0 and 0. loadSettings copies the row into atomic fields, read here with load().
 * getSetting returns the row as a JSON object of strings. saveSetting takes parameters through
 * CallReader::settings, checks them, writes them and then reloads. A refused save leaves both the
 * stored row and the loaded values as they were. A failed load falls back to defaults for every
 * field except defaultAppState.
 */
#include "CallReader.h"
#include "Database.h"
#include "SettingsManager.h"
#include "TempDatabase.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QtTest>

class tst_SettingsManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void loadFreshRow();
    void getSetting();
    void getSettingWithoutRow();
    void save_data();
    void save();
    void loadFailureKeepsAppState();

private:
    TempDatabase *m_db = nullptr;
};

void tst_SettingsManager::init()
{
    m_db = new TempDatabase;
    QVERIFY(m_db->create());
}

void tst_SettingsManager::cleanup()
{
    delete m_db;
    m_db = nullptr;
}

void tst_SettingsManager::loadFreshRow()
{
    SettingsManager settings;
    QCOMPARE(settings.modbusPollInterval.load(), 0); // zero until loaded
    settings.loadSettings();
    QCOMPARE(settings.modbusPollInterval.load(), 5000);
    QCOMPARE(settings.modbusIterDelay.load(), 10);
    QCOMPARE(settings.sessionEnabled.load(), false);
    QCOMPARE(settings.defaultAppState.load(), qint16(0));
}

void tst_SettingsManager::getSetting()
{
    SettingsManager settings;
    QCOMPARE(settings.getSetting(),
             QByteArray("{\"idSettings\":\"1\",\"archiveVersion\":\"0.1.2\",\"modbusPollInterval\":\"5000\","
                        "\"modbusIterDelay\":\"10\",\"sessionEnabled\":\"0\",\"defaultAppState\":\"0\"}"));
    {
        Database scope;
        // Sets a NULL and a value containing a double quote, to check how getSetting lists them.
        QVERIFY(QSqlQuery(scope.handle()).exec("UPDATE Settings SET modbusIterDelay=NULL, archiveVersion='a\"b'"));
    }
    const QJsonObject object = QJsonDocument::fromJson(settings.getSetting()).object();
    // NULL lists as an empty string, and the quote is escaped so the reply still parses.
    QCOMPARE(object.value("modbusIterDelay").toString(), QString());
    QCOMPARE(object.value("archiveVersion").toString(), QStringLiteral("a\"b"));
}

void tst_SettingsManager::getSettingWithoutRow()
{
    {
        Database scope;
        QVERIFY(QSqlQuery(scope.handle()).exec("DELETE FROM Settings"));
    }
    SettingsManager settings;
    QCOMPARE(settings.getSetting(),
             QByteArray("{\"idSettings\":\"\",\"archiveVersion\":\"\",\"modbusPollInterval\":\"\","
                        "\"modbusIterDelay\":\"\",\"sessionEnabled\":\"\",\"defaultAppState\":\"\"}"));
    // Saving into a missing row changes nothing and succeeds; the reload finds no row.
    t_GetArray params;
    params.insert("modbusPollInterval", "1000");
    params.insert("modbusIterDelay", "0");
    QCOMPARE(settings.saveSetting(CallReader::settings(params)), QByteArray("{\"success\":true}"));
    // The reload after the save finds no row and falls back to 5000, as after the failed load
    // below.
    QCOMPARE(settings.modbusPollInterval.load(), 5000);
}

void tst_SettingsManager::save_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("message"); // empty: success
    QTest::addColumn<QByteArray>("row");  // the stored row after the call
    // The fresh row in the helper's '|'-separated output, expected whenever a save is refused.
    const QByteArray fresh = "5000|10|0|0\n";
    QTest::newRow("stores and reloads") << QStringList{"modbusPollInterval=1000", "modbusIterDelay=0", "sessionEnabled=1"}
                                        << QString() << QByteArray("1000|0|1|0\n");
    // 32767 and -1 both fit in 16 bits and are stored as given.
    QTest::newRow("flags within 16 bits")
        << QStringList{"modbusPollInterval=2000", "modbusIterDelay=5", "sessionEnabled=32767", "defaultAppState=-1"}
        << QString() << QByteArray("2000|5|32767|-1\n");
    // Flags that are no number or are empty are stored as 0; the rows below show that digits
    // followed by other text are refused.
    QTest::newRow("flags that are no number are 0")
        << QStringList{"modbusPollInterval=2000", "modbusIterDelay=5", "sessionEnabled=on", "defaultAppState="}
        << QString() << QByteArray("2000|5|0|0\n");
    // Cut to 16 bits or read as 0, these would switch the login or the start-up polling other
    // than typed: 65536 would turn the login off.
    const QList<QPair<const char *, const char *>> flags{
        {"past 16 bits", "65536"}, {"below 16 bits", "-32769"}, {"past 2^32", "4294967297"}, {"hex", "0x1"},
        {"exponent", "1e0"},       {"fraction", "1.5"},         {"NaN", "NaN"},              {"a string with digits", "1st"}};
    // Both flags get all eight values, 16 rows in all, each refused with the row left unchanged.
    for (const char *flag : {"sessionEnabled", "defaultAppState"})
        for (const auto &f : flags)
            QTest::addRow("%s %s", flag, f.first)
                << QStringList{"modbusPollInterval=2000", "modbusIterDelay=5", QString::fromLatin1(flag) + '=' + f.second}
                << "Parameters error" << fresh;
    // A missing field is a parameters error, while an empty or non-numeric one is refused as a
    // save error.
    QTest::newRow("missing poll interval") << QStringList{"modbusIterDelay=5"} << "Parameters error" << fresh;
    QTest::newRow("missing delay") << QStringList{"modbusPollInterval=5"} << "Parameters error" << fresh;
    QTest::newRow("empty poll interval") << QStringList{"modbusPollInterval=", "modbusIterDelay=5"} << "Settings save error" << fresh;
    QTest::newRow("letters") << QStringList{"modbusPollInterval=fast", "modbusIterDelay=5"} << "Settings save error" << fresh;
    // The text stays a single value and is refused, so sessionEnabled does not become 1.
    QTest::newRow("statement text is no value")
        << QStringList{"modbusPollInterval=1,sessionEnabled=1", "modbusIterDelay=5"} << "Settings save error" << fresh;
    // A 0 ms tick would spin the main thread; a negative pause would sleep for weeks.
    QTest::newRow("zero poll interval") << QStringList{"modbusPollInterval=0", "modbusIterDelay=5"} << "Parameters error" << fresh;
    QTest::newRow("negative poll interval") << QStringList{"modbusPollInterval=-100", "modbusIterDelay=5"} << "Parameters error" << fresh;
    QTest::newRow("negative delay") << QStringList{"modbusPollInterval=100", "modbusIterDelay=-1"} << "Parameters error" << fresh;
}

void tst_SettingsManager::save()
{
    QFETCH(QStringList, params);
    QFETCH(QString, message);
    QFETCH(QByteArray, row);
    t_GetArray map;
    for (const QString &pair : params) {
        const int eq = pair.indexOf('=');
        map.insert(pair.left(eq).toUtf8(), pair.mid(eq + 1).toUtf8());
    }
    SettingsManager settings;
    // Loaded first, so a refused save can be checked to have kept 5000.
    settings.loadSettings();
    const QJsonObject reply = QJsonDocument::fromJson(settings.saveSetting(CallReader::settings(map))).object();
    if (message.isEmpty()) {
        QCOMPARE(reply, QJsonObject({{"success", true}}));
        const QList<QByteArray> fields = row.trimmed().split('|');
        QCOMPARE(settings.modbusPollInterval.load(), fields.at(0).toInt());
        QCOMPARE(settings.modbusIterDelay.load(), fields.at(1).toInt());
        // sessionEnabled is true for any stored value other than zero, for example 32767.
        QCOMPARE(settings.sessionEnabled.load(), fields.at(2).toInt() != 0);
        QCOMPARE(int(settings.defaultAppState.load()), fields.at(3).toInt());
    } else {
        QCOMPARE(reply.value("error").toBool(), true);
        QCOMPARE(reply.value("message").toString(), message);
        QCOMPARE(settings.modbusPollInterval.load(), 5000);
    }
    // The stored row is checked in every case: a success must persist, and a refusal must leave
    // the fresh row.
    QCOMPARE(m_db->cli("SELECT modbusPollInterval, modbusIterDelay, sessionEnabled, defaultAppState FROM Settings;"), row);
}

void tst_SettingsManager::loadFailureKeepsAppState()
{
    SettingsManager settings;
    {
        Database scope;
        QVERIFY(QSqlQuery(scope.handle()).exec("UPDATE Settings SET defaultAppState=1, modbusPollInterval=700"));
    }
    // Loads defaultAppState 1 from the row.
    settings.loadSettings();
    QCOMPARE(settings.defaultAppState.load(), qint16(1));
    {
        Database scope;
        QVERIFY(QSqlQuery(scope.handle()).exec("DROP TABLE Settings"));
    }
    // With the table gone the load fails: the other fields return to 5000, 10 and false,
    // defaultAppState keeps 1, and getSetting returns an empty object.
    settings.loadSettings();
    QCOMPARE(settings.modbusPollInterval.load(), 5000);
    QCOMPARE(settings.modbusIterDelay.load(), 10);
    QCOMPARE(settings.sessionEnabled.load(), false);
    QCOMPARE(settings.defaultAppState.load(), qint16(1));
    QCOMPARE(settings.getSetting(), QByteArray("{}"));
}

QTEST_GUILESS_MAIN(tst_SettingsManager)
#include "tst_SettingsManager.moc"
