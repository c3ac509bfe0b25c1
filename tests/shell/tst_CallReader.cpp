#include "CallReader.h"

#include <QtTest>

// The call table's readers: honest forms read into the typed request, each refusal with the
// call's exact reply, a parameter given twice.
class tst_CallReader : public QObject
{
    Q_OBJECT
private slots:
    void logs_data();
    void logs();
    void settings_data();
    void settings();
    void alarms_data();
    void alarms();
};

namespace {

t_GetArray params(const QByteArrayList &pairs)
{
    t_GetArray map;
    for (const QByteArray &pair : pairs) {
        const int eq = pair.indexOf('=');
        map.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return map;
}

const QByteArray kQueryError = "{\"error\":true,\"message\":\"Query error\"}";
const QByteArray kParametersError = "{\"error\":true,\"message\":\"Parameters error\"}";

} // namespace

// "startDate startTime|endDate endTime|type|descContains", or the refusal.
void tst_CallReader::logs_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    QTest::newRow("nothing: no bounds, type 0") << QByteArrayList{} << QByteArray(" | |0|");
    QTest::newRow("a whole selection")
        << QByteArrayList{"startDate=2024-01-01", "startTime=10:00", "endDate=2024-01-02", "endTime=11:00",
                          "eventsType=10", "descContains=pump"}
        << QByteArray("2024-01-01 10:00|2024-01-02 11:00|10|pump");
    QTest::newRow("a type given twice alike") << QByteArrayList{"eventsType=3", "eventsType=3"} << QByteArray(" | |3|");
    QTest::newRow("a type with a fraction") << QByteArrayList{"eventsType=1.5"} << kQueryError;
    QTest::newRow("a type past 64 bits") << QByteArrayList{"eventsType=99999999999999999999"} << kQueryError;
    QTest::newRow("a text that is no type reads 0") << QByteArrayList{"eventsType=abc"} << QByteArray(" | |0|");
    QTest::newRow("a bound given twice differently")
        << QByteArrayList{"startDate=2024-01-01", "startDate=2024-01-02"} << kQueryError;
    QTest::newRow("the text given twice differently") << QByteArrayList{"descContains=a", "descContains=b"} << kQueryError;
}

void tst_CallReader::logs()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const Logs::Selection s = CallReader::logs(params(pairs));
    if (!s.refusal.isEmpty()) {
        QCOMPARE(s.refusal, read);
        return;
    }
    const QString got = s.startDate + QLatin1Char(' ') + s.startTime + QLatin1Char('|') + s.endDate + QLatin1Char(' ') +
                        s.endTime + QLatin1Char('|') + QString::number(s.eventsType) + QLatin1Char('|') + s.descContains;
    QCOMPARE(got.toUtf8(), read);
}

// "interval delay session appState", or the refusal.
void tst_CallReader::settings_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    const QByteArrayList honest{"modbusPollInterval=5000", "modbusIterDelay=10", "sessionEnabled=1",
                                "defaultAppState=0"};
    QTest::newRow("honest") << honest << QByteArray("5000 10 1 0");
    QTest::newRow("the flags absent") << QByteArrayList{"modbusPollInterval=200", "modbusIterDelay=0"}
                                      << QByteArray("200 0 0 0");
    QTest::newRow("blanks around the numbers of polling")
        << QByteArrayList{"modbusPollInterval= 200 ", "modbusIterDelay=0"} << QByteArray("200 0 0 0");
    QTest::newRow("a flag at the end of 16 bits")
        << QByteArrayList{"modbusPollInterval=1", "modbusIterDelay=0", "sessionEnabled=-32768"}
        << QByteArray("1 0 -32768 0");
    QTest::newRow("the interval absent") << QByteArrayList{"modbusIterDelay=10"} << kParametersError;
    QTest::newRow("the pause absent") << QByteArrayList{"modbusPollInterval=10"} << kParametersError;
    QTest::newRow("the interval given twice differently")
        << QByteArrayList{"modbusPollInterval=10", "modbusPollInterval=20", "modbusIterDelay=0"} << kParametersError;
    QTest::newRow("the interval no number")
        << QByteArrayList{"modbusPollInterval=1e3", "modbusIterDelay=x"}
        << QByteArray("{\"error\":true,\"message\":\"Settings save error\",\"details\":\"modbusPollInterval is not a "
                      "number: 1e3\"}");
    QTest::newRow("the pause no number")
        << QByteArrayList{"modbusPollInterval=0", "modbusIterDelay="}
        << QByteArray("{\"error\":true,\"message\":\"Settings save error\",\"details\":\"modbusIterDelay is not a "
                      "number: \"}");
    QTest::newRow("an interval of 0") << QByteArrayList{"modbusPollInterval=0", "modbusIterDelay=0"}
                                      << kParametersError;
    QTest::newRow("a negative pause") << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=-1"}
                                      << kParametersError;
    QTest::newRow("a flag past 16 bits")
        << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=1", "sessionEnabled=65536"} << kParametersError;
    QTest::newRow("a flag given twice differently")
        << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=1", "defaultAppState=0", "defaultAppState=1"}
        << kParametersError;
}

void tst_CallReader::settings()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const SettingsManager::Saved s = CallReader::settings(params(pairs));
    if (!s.refusal.isEmpty()) {
        QCOMPARE(s.refusal, read);
        return;
    }
    QCOMPARE(QByteArray::number(s.modbusPollInterval) + ' ' + QByteArray::number(s.modbusIterDelay) + ' ' +
                 QByteArray::number(s.sessionEnabled) + ' ' + QByteArray::number(s.defaultAppState),
             read);
}

void tst_CallReader::alarms_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    QTest::newRow("a list") << QByteArrayList{"cfg=[{name:'a'}]"} << QByteArray("[{name:'a'}]");
    QTest::newRow("no list reads empty") << QByteArrayList{} << QByteArray("");
    QTest::newRow("a list given twice alike") << QByteArrayList{"cfg=[]", "cfg=[]"} << QByteArray("[]");
    QTest::newRow("two lists") << QByteArrayList{"cfg=[]", "cfg=[1]"}
                               << kQueryError;
}

void tst_CallReader::alarms()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const AlarmsManager::Saved s = CallReader::alarms(params(pairs));
    QCOMPARE(s.refusal.isEmpty() ? s.cfg.toUtf8() : s.refusal, read);
}

QTEST_GUILESS_MAIN(tst_CallReader)

#include "tst_CallReader.moc"
