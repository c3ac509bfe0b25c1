// The moves of a connection's life, every pair of states against the drawing in
// HttpConnection.h: what each state goes on to, and nothing else; and its end.
#include "HttpConnection.h"
#include "NativeSocket.h"

#include <QSslSocket>
#include <QTcpServer>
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
    void closeLeavesAFreedNumberAlone();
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

// A TLS socket closes its descriptor itself once its client has gone, and the number may be a new
// connection's before its holder ends the record: the end takes nothing of the newcomer's.
void tst_HttpConnection::closeLeavesAFreedNumberAlone()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Taken here, by the descriptor, as the listener takes them.
    server.pauseAccepting();
    const auto accept = [&server](qintptr *descriptor) {
        QElapsedTimer waited;
        waited.start();
        while (NativeSocket::accept(server.socketDescriptor(), descriptor) != NativeSocket::Accepted::connection) {
            if (waited.hasExpired(5000))
                return false;
            QTest::qWait(1);
        }
        return true;
    };
    QTcpSocket gone;
    gone.connectToHost(QHostAddress::LocalHost, server.serverPort());
    qintptr first = -1;
    QVERIFY(accept(&first));
    auto *socket = new QSslSocket();
    QVERIFY(socket->setSocketDescriptor(first));
    HttpConnection connection = HttpConnection::accepted(first, 0);
    connection.enter(State::handshaking, 0);
    connection.encrypt(socket);
    gone.abort();
    QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);

    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, server.serverPort());
    qintptr second = -1;
    QVERIFY(accept(&second));
    if (second != first)
        QSKIP("the system gave the newcomer another number");
    const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    QVERIFY(newcomer.waitForConnected(5000));
    newcomer.write(request);
    newcomer.flush();
    QTRY_COMPARE(NativeSocket::pendingBytes(second), qint64(request.size()));

    QCOMPARE(connection.close(HttpConnection::Close::now), HttpConnection::Ended::closed);
    QCOMPARE(connection.state, State::closed);
    QCOMPARE(connection.descriptor, qintptr(-1));
    QVERIFY(!connection.tls);
    QCOMPARE(NativeSocket::pendingBytes(second), qint64(request.size()));
    NativeSocket::closeDescriptor(second);
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_HttpConnection.moc"
