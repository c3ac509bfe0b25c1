// Who gives way when something runs short, one row per case: a connection's state and how long
// it has waited on its client, against what is short, each bound one moment before and at its end.
#include "HttpConnection.h"
#include "HttpGiveWay.h"
#include "HttpServerSettings.h"

#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(HttpConnection::State)
Q_DECLARE_METATYPE(HttpGiveWay::Shortage)
Q_DECLARE_METATYPE(HttpGiveWay::Outcome)

namespace {

using State = HttpConnection::State;
using Shortage = HttpGiveWay::Shortage;
using Outcome = HttpGiveWay::Outcome;

const qint64 g_now = 1000000;

// The shipped bounds, written out so that each row's ages can be read against them.
HttpServerSettings settings()
{
    HttpServerSettings settings;
    settings.readTimeout = 10000;
    settings.bounds.headMs = 1000;
    settings.bounds.bodyGraceMs = 1000;
    settings.bounds.bodyMinRate = 500;
    return settings;
}

// A connection in that state whose wait on its client began waitedMs ago; -1: nobody waits on
// the client (serving, closing, on its way to a thread).
HttpConnection connection(State state, qint64 waitedMs, qint64 bodyBytes = 0)
{
    HttpConnection connection;
    connection.descriptor = 3;
    connection.state = state;
    connection.since = waitedMs < 0 ? -1 : g_now - waitedMs;
    connection.lastInput = connection.since;
    connection.bodyBytes = bodyBytes;
    return connection;
}

} // namespace

class tst_HttpGiveWay : public QObject
{
    Q_OBJECT

private slots:
    void place_data();
    void place();
    void order();
    void outcome_data();
    void outcome();
};

void tst_HttpGiveWay::place_data()
{
    QTest::addColumn<Shortage>("shortage");
    QTest::addColumn<State>("state");
    QTest::addColumn<qint64>("waitedMs");
    QTest::addColumn<qint64>("bodyBytes");
    // -1: it keeps its connection; else its tier, the lower going first.
    QTest::addColumn<int>("tier");

    // A thread that is free, or can be started, is taken: nothing gives way, however slow.
    QTest::newRow("pool free: head long past its bound") << Shortage::none << State::readingHead << qint64(60000) << qint64(0) << -1;
    QTest::newRow("pool free: kept alive") << Shortage::none << State::keptAlive << qint64(5000) << qint64(0) << -1;
    QTest::newRow("pool free: lingering long") << Shortage::none << State::lingering << qint64(60000) << qint64(0) << -1;

    // A full pool: threads past their bounds on their clients, slow clients first.
    QTest::newRow("pool full: head within its bound") << Shortage::threads << State::readingHead << qint64(999) << qint64(0) << -1;
    QTest::newRow("pool full: head at its bound") << Shortage::threads << State::readingHead << qint64(1000) << qint64(0) << 0;
    // 1000 bytes at 500 a second earn 2 s beyond the grace time.
    QTest::newRow("pool full: body at the floor rate") << Shortage::threads << State::readingBody << qint64(3000) << qint64(1000) << -1;
    QTest::newRow("pool full: body behind the floor rate") << Shortage::threads << State::readingBody << qint64(3001) << qint64(1000) << 0;
    QTest::newRow("pool full: body in its grace time") << Shortage::threads << State::readingBody << qint64(1000) << qint64(0) << -1;
    QTest::newRow("pool full: request being served") << Shortage::threads << State::serving << qint64(-1) << qint64(0) << -1;
    QTest::newRow("pool full: on its way to a thread") << Shortage::threads << State::waitingForThread << qint64(-1) << qint64(0) << -1;
    QTest::newRow("pool full: closing") << Shortage::threads << State::closing << qint64(-1) << qint64(0) << 1;
    QTest::newRow("pool full: draining") << Shortage::threads << State::draining << qint64(-1) << qint64(0) << 1;
    QTest::newRow("pool full: kept alive, at once") << Shortage::threads << State::keptAlive << qint64(0) << qint64(0) << 2;
    // What waits in the listener holds no thread to free.
    QTest::newRow("pool full: head in the listener") << Shortage::threads << State::waitingForHead << qint64(60000) << qint64(0) << -1;
    QTest::newRow("pool full: lingering") << Shortage::threads << State::lingering << qint64(60000) << qint64(0) << -1;

    // A full room: the newcomer takes the place of one that has shown no request, at once.
    QTest::newRow("room full: head, just come") << Shortage::places << State::waitingForHead << qint64(0) << qint64(0) << 0;
    QTest::newRow("room full: handshake") << Shortage::places << State::handshaking << qint64(0) << qint64(0) << 0;
    QTest::newRow("room full: body coming") << Shortage::places << State::bodyComing << qint64(0) << qint64(0) << 0;
    QTest::newRow("room full: request shown") << Shortage::places << State::waitingForThread << qint64(60000) << qint64(0) << -1;
    QTest::newRow("room full: lingering") << Shortage::places << State::lingering << qint64(60000) << qint64(0) << -1;

    // Descriptors below the reserve: silent past the bound of a head, lingering after a second.
    QTest::newRow("descriptors short: head within its bound") << Shortage::descriptors << State::waitingForHead << qint64(999) << qint64(0) << -1;
    QTest::newRow("descriptors short: head at its bound") << Shortage::descriptors << State::waitingForHead << qint64(1000) << qint64(0) << 0;
    QTest::newRow("descriptors short: handshake at the bound") << Shortage::descriptors << State::handshaking << qint64(1000) << qint64(0) << 0;
    QTest::newRow("descriptors short: body coming at the bound") << Shortage::descriptors << State::bodyComing << qint64(1000) << qint64(0) << 0;
    QTest::newRow("descriptors short: request shown") << Shortage::descriptors << State::waitingForThread << qint64(60000) << qint64(0) << -1;
    QTest::newRow("descriptors short: lingering, reply just sent") << Shortage::descriptors << State::lingering << qint64(999) << qint64(0) << -1;
    QTest::newRow("descriptors short: lingering, reply read") << Shortage::descriptors << State::lingering << qint64(1000) << qint64(0) << 1;
    QTest::newRow("descriptors short: request being served") << Shortage::descriptors << State::serving << qint64(-1) << qint64(0) << -1;

    // None left to accept the next one: silent for a moment is enough.
    QTest::newRow("none left: head, silent a moment") << Shortage::noDescriptor << State::waitingForHead << qint64(249) << qint64(0) << -1;
    QTest::newRow("none left: head, silent a quarter second") << Shortage::noDescriptor << State::waitingForHead << qint64(250) << qint64(0) << 0;
    QTest::newRow("none left: handshake") << Shortage::noDescriptor << State::handshaking << qint64(250) << qint64(0) << 0;
    QTest::newRow("none left: lingering, reply just sent") << Shortage::noDescriptor << State::lingering << qint64(999) << qint64(0) << -1;
    QTest::newRow("none left: lingering, reply read") << Shortage::noDescriptor << State::lingering << qint64(1000) << qint64(0) << 1;
    QTest::newRow("none left: request shown") << Shortage::noDescriptor << State::waitingForThread << qint64(60000) << qint64(0) << -1;
}

void tst_HttpGiveWay::place()
{
    QFETCH(Shortage, shortage);
    QFETCH(State, state);
    QFETCH(qint64, waitedMs);
    QFETCH(qint64, bodyBytes);
    QFETCH(int, tier);

    const HttpGiveWay::Place place =
        HttpGiveWay::place(connection(state, waitedMs, bodyBytes), shortage, g_now, settings());
    QCOMPARE(place.gives() ? place.tier : -1, tier);
    QCOMPARE(place.gives(), tier >= 0);
}

void tst_HttpGiveWay::order()
{
    // Slow clients first, the one that has waited longest first; then finished replies; then
    // connections kept alive, the one idle longest first.
    struct Held
    {
        const char *name;
        HttpConnection connection;
    };
    QVector<Held> held = {
        {"kept alive 5 s", connection(State::keptAlive, 5000)},
        {"body behind 9 s", connection(State::readingBody, 9000, 100)},
        {"draining", connection(State::draining, -1)},
        {"head 2 s", connection(State::readingHead, 2000)},
        {"kept alive 8 s", connection(State::keptAlive, 8000)},
        {"serving", connection(State::serving, -1)},
        {"head 3 s", connection(State::readingHead, 3000)},
    };
    QVector<std::pair<HttpGiveWay::Place, QByteArray>> line;
    for (const Held &one : qAsConst(held)) {
        const HttpGiveWay::Place place = HttpGiveWay::place(one.connection, Shortage::threads, g_now, settings());
        if (place.gives())
            line.append({place, one.name});
    }
    std::stable_sort(line.begin(), line.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QByteArrayList names;
    for (const auto &one : qAsConst(line))
        names << one.second;
    QCOMPARE(names.join(", "), QByteArray("body behind 9 s, head 3 s, head 2 s, draining, kept alive 8 s, kept alive 5 s"));
}

void tst_HttpGiveWay::outcome_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<bool>("buffered");
    QTest::addColumn<bool>("arriving");
    QTest::addColumn<bool>("unsent");
    QTest::addColumn<bool>("handBackFailed");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("kept alive, quiet") << State::keptAlive << false << false << false << false << Outcome::handsBack;
    // What comes in the system's buffer goes back with it, to the listener.
    QTest::newRow("kept alive, next request arriving") << State::keptAlive << false << true << false << false << Outcome::handsBack;
    QTest::newRow("kept alive, next request read") << State::keptAlive << true << false << false << false << Outcome::keeps;
    QTest::newRow("kept alive, reply going out") << State::keptAlive << false << false << true << false << Outcome::keeps;
    QTest::newRow("kept alive, no hand-back, quiet") << State::keptAlive << false << false << false << true << Outcome::closes;
    QTest::newRow("kept alive, no hand-back, request arriving") << State::keptAlive << false << true << false << true << Outcome::keeps;
    QTest::newRow("slow head, quiet") << State::readingHead << false << false << false << false << Outcome::closes;
    QTest::newRow("slow head, rest arriving") << State::readingHead << false << true << false << false << Outcome::keeps;
    QTest::newRow("slow head, rest read") << State::readingHead << true << false << false << false << Outcome::keeps;
    QTest::newRow("slow body, quiet") << State::readingBody << false << false << false << false << Outcome::closes;
    QTest::newRow("slow body, rest arriving") << State::readingBody << false << true << false << false << Outcome::keeps;
    QTest::newRow("draining, client still sending") << State::draining << false << true << false << false << Outcome::lingers;
    QTest::newRow("closing") << State::closing << false << false << true << false << Outcome::closes;
}

void tst_HttpGiveWay::outcome()
{
    QFETCH(State, state);
    QFETCH(bool, buffered);
    QFETCH(bool, arriving);
    QFETCH(bool, unsent);
    QFETCH(bool, handBackFailed);
    QFETCH(Outcome, outcome);

    QCOMPARE(HttpGiveWay::outcome(state, buffered, arriving, unsent, handBackFailed), outcome);
}

QTEST_GUILESS_MAIN(tst_HttpGiveWay)
#include "tst_HttpGiveWay.moc"
