// The moves of a connection's life, every pair of states against the drawing in
// HttpConnection.h: what each state goes on to, and nothing else.
#include "HttpConnection.h"

#include <QtTest>

Q_DECLARE_METATYPE(HttpConnection::State)

namespace {

using State = HttpConnection::State;

const QList<QPair<State, const char *>> g_states = {
    {State::handshaking, "handshaking"},       {State::waitingForHead, "waitingForHead"},
    {State::bodyComing, "bodyComing"},         {State::waitingForThread, "waitingForThread"},
    {State::lingering, "lingering"},           {State::readingHead, "readingHead"},
    {State::readingBody, "readingBody"},       {State::serving, "serving"},
    {State::keptAlive, "keptAlive"},           {State::closing, "closing"},
    {State::draining, "draining"},             {State::closed, "closed"},
};

} // namespace

class tst_HttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void allowed_data();
    void allowed();
};

void tst_HttpConnection::allowed_data()
{
    QTest::addColumn<State>("from");
    QTest::addColumn<State>("to");
    QTest::addColumn<bool>("drawn");
    // The drawing's "what ends it", state by state. Every state may be entered again (its wait
    // starts again), and every one ends in closed.
    const QMap<State, QList<State>> moves = {
        // Accepted, plain or TLS; handed out to a thread, or delivered straight to one; refused
        // at once.
        {State::closed,
         {State::handshaking, State::waitingForHead, State::waitingForThread, State::readingHead, State::lingering}},
        {State::handshaking, {State::waitingForHead}},
        {State::waitingForHead, {State::bodyComing, State::waitingForThread}},
        {State::bodyComing, {State::waitingForThread}},
        {State::waitingForThread, {State::readingHead, State::lingering}},
        {State::lingering, {}},
        {State::readingHead, {State::readingBody, State::serving, State::closing}},
        {State::readingBody, {State::serving, State::closing}},
        {State::serving, {State::keptAlive, State::closing, State::draining}},
        {State::keptAlive, {State::readingHead, State::waitingForHead, State::closing}},
        {State::closing, {}},
        {State::draining, {State::lingering}},
    };
    for (const auto &from : g_states) {
        for (const auto &to : g_states) {
            const bool drawn = from.first == to.first || to.first == State::closed || moves[from.first].contains(to.first);
            QTest::addRow("%s -> %s", from.second, to.second) << from.first << to.first << drawn;
        }
    }
}

void tst_HttpConnection::allowed()
{
    QFETCH(State, from);
    QFETCH(State, to);
    QTEST(HttpConnection::allowed(from, to), "drawn");
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_HttpConnection.moc"
