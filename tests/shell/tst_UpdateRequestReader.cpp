/*
 * Runs lists of "name=value" pairs through requestPairs into UpdateRequestReader::query and
 * UpdateRequestReader::modules, and checks what each reader gives back. updates_data holds one row
 * per input form, with the expected query text and the expected module list joined by commas.
 * updates reads both values from the same pairs and turns a refusal that equals the
 * parameter-error reply into "<refused>", so each row compares a single string.
 */
#include "RequestPairs.h"
#include "UpdateRequestReader.h"

#include <QtTest>

// The updater's calls read from their parameters: honest forms, the refusals, a value given twice.
class tst_UpdateRequestReader : public QObject
{
    Q_OBJECT
private slots:
    void updates_data();
    void updates();
};

namespace {

t_GetArray params(const QByteArrayList &pairs) { return requestPairs(pairs); }

} // namespace

// The question passed on as it came; the modules as "a,b", each "<refused>" when refused.
void tst_UpdateRequestReader::updates_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("modules");

    const QByteArray refused = "<refused>";
    QTest::newRow("nothing") << QByteArrayList{} << refused << refused;
    QTest::newRow("a question and a list")
        << QByteArrayList{"json=a b&c=%d", "modulesList=['root',\"pages\"]"} << QByteArray("a b&c=%d") << QByteArray("root,pages");
    QTest::newRow("empty values") << QByteArrayList{"json=", "modulesList="} << QByteArray("") << QByteArray("");
    QTest::newRow("a list encoded once more") << QByteArrayList{"modulesList=%5B%27a%27%5D"} << refused << QByteArray("a");
    // The reader does not refuse an object here: it gives no refusal and an empty module list.
    // Refusing it is left to whoever uses the list.
    QTest::newRow("a list that is no array") << QByteArrayList{"modulesList={\"a\":1}"} << refused << QByteArray("");
    QTest::newRow("a list that is script") << QByteArrayList{"modulesList=['a'].concat(['b'])"} << refused << QByteArray("");
    // Repeating a name with the same value is accepted. Differing values, as in the next row,
    // refuse both readers.
    QTest::newRow("given twice alike") << QByteArrayList{"json=1", "json=1", "modulesList=[]", "modulesList=[]"}
                                       << QByteArray("1") << QByteArray("");
    QTest::newRow("given twice") << QByteArrayList{"json=1", "json=2", "modulesList=['a']", "modulesList=['b']"}
                                 << refused << refused;
}

void tst_UpdateRequestReader::updates()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, modules);
    const QByteArray parameterError = "{\"error\":\"Parameter error!\"}";
    const Updates::Query q = UpdateRequestReader::query(params(pairs));
    // A refusal other than the parameter error is compared as its own text, so an unexpected
    // refusal shows in the failure message.
    QCOMPARE(q.refusal.isEmpty() ? q.json : (q.refusal == parameterError ? QByteArray("<refused>") : q.refusal), query);
    const Updates::Installation i = UpdateRequestReader::modules(params(pairs));
    QCOMPARE(i.refusal.isEmpty() ? i.modules.join(QLatin1Char(',')).toUtf8()
                                 : (i.refusal == parameterError ? QByteArray("<refused>") : i.refusal),
             modules);
}

QTEST_GUILESS_MAIN(tst_UpdateRequestReader)

#include "tst_UpdateRequestReader.moc"
