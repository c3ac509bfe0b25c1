// The listener and its pool in this process: binding, the 503 refusal and its log lines, free
// threads taken before anything is refused, slow connections that give their threads up, the
// retirement of idle handler threads, TLS settings that cannot be used, refused descriptors and
// bounded shutdown.
#include "HttpConnectionHandler.h"
#include "HttpConnectionHandlerPool.h"
#include "HttpListener.h"
#include "HttpRequest.h"
#include "HttpRequestHandler.h"
#include "HttpServerSettings.h"
#include "HttpResponse.h"
#include "MessageRecorder.h"
#include "NativeDescriptors.h"
#include "TestEnv.h"

#include <QAtomicInt>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

const QByteArray g_tooManyConnections =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// Answers "ok"; "/block" waits on the semaphore first (a handler stuck in a slow call).
class BlockingHandler : public HttpRequestHandler
{
public:
    QSemaphore release;
    QAtomicInt entered{0};
    void service(HttpRequest &request, HttpResponse &response) override
    {
        if (request.getPath() == "/block") {
            entered.fetchAndAddOrdered(1);
            release.tryAcquire(1, 60000);
        }
        response.write("ok", true);
    }
};

// The handler threads of this process, by the name that the system shows for them. Qt's threads
// are detached: one that a test has stopped may still be on its way out of the system for a
// while after its QThread has reported it finished, the longer the more loaded the machine is
// (the sanitizer build's thread exit is slow). Counts start once those of earlier tests are gone.
int handlerThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("HttpConnection"))
            ++count;
    }
    return count;
}

// The sockets open in this process: both ends of a loopback connection are here, so a connection
// that the listener has accepted counts twice.
int openSockets()
{
    int count = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &entry : descriptors.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        count += entry.symLinkTarget().contains(QLatin1String("socket:")) ? 1 : 0;
    return count;
}

// The server's bounds for one test.
HttpServerSettings::Bounds testBounds(int headMs, int bodyGraceMs, int newcomerWaitMs,
                                      int newcomersWaiting = HttpServerSettings::Bounds().newcomersWaiting,
                                      int bodyMinRate = HttpServerSettings::Bounds().bodyMinRate)
{
    HttpServerSettings::Bounds bounds;
    bounds.headMs = headMs;
    bounds.bodyGraceMs = bodyGraceMs;
    bounds.newcomerWaitMs = newcomerWaitMs;
    bounds.newcomersWaiting = newcomersWaiting;
    bounds.bodyMinRate = bodyMinRate;
    return bounds;
}

// Settings of the group "listener" in a config.ini inside dir.
QSettings *listenerSettings(const QTemporaryDir &dir, const QMap<QString, QVariant> &keys)
{
    auto *settings = new QSettings(dir.path() + "/config.ini", QSettings::IniFormat);
    settings->beginGroup("listener");
    settings->setValue("host", "127.0.0.1");
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
    return settings;
}

// Sends the request and collects the reply until the server closes (or the time is up). from: the
// loopback address the client connects from.
QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = 5000,
                    const QString &from = QStringLiteral("127.0.0.1"))
{
    QTcpSocket client;
    client.bind(QHostAddress(from));
    client.connectToHost(QHostAddress::LocalHost, port);
    QByteArray reply;
    QObject::connect(&client, &QTcpSocket::readyRead, [&]() { reply += client.readAll(); });
    client.write(request);
    QElapsedTimer clock;
    clock.start();
    while (client.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < timeoutMs)
        QTest::qWait(10);
    reply += client.readAll();
    return reply;
}

} // namespace

class tst_HttpListener : public QObject
{
    Q_OBJECT
private slots:
    void bindsPort_data();
    void bindsPort();
    void portInUse();
    void noHandlerAllowedAnswers503();
    void refusalsLoggedOncePerPeriod_data();
    void refusalsLoggedOncePerPeriod();
    void silentConnectionsHoldNoThread_data();
    void silentConnectionsHoldNoThread();
    void slowConnectionsGiveWay_data();
    void slowConnectionsGiveWay();
    void silentNewcomersMakeRoom();
    void threadGivenUpServesTheNewcomer_data();
    void threadGivenUpServesTheNewcomer();
    void finishedConnectionsHoldNoThread_data();
    void finishedConnectionsHoldNoThread();
    void acceptPausedWithoutDescriptors();
    void uploadWaitingForContinueNotCut_data();
    void uploadWaitingForContinueNotCut();
    void idleHandlersRetired_data();
    void idleHandlersRetired();
    void unusableTlsSettings_data();
    void unusableTlsSettings();
    void tlsFilesPutRightWhileRunning();
    void relistenKeepsFirstSettings();
    void refusedDescriptorClosedAndHandlerFreed();
    void shutdownWaitIsBounded();
};

void tst_HttpListener::bindsPort_data()
{
    QTest::addColumn<bool>("portSet");
    QTest::addColumn<int>("offset");
    QTest::newRow("port missing: the system chooses") << false << 0;
    QTest::newRow("port above 65535: its low 16 bits") << true << 65536;
}

void tst_HttpListener::bindsPort()
{
    QFETCH(bool, portSet);
    QFETCH(int, offset);
    QTemporaryDir dir;
    const int free = TestEnv::freeTcpPort();
    QMap<QString, QVariant> keys;
    if (portSet)
        keys.insert("port", free + offset);
    QScopedPointer<QSettings> settings(listenerSettings(dir, keys));
    BlockingHandler handler;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("HttpListener: Listening on port %1").arg(portSet ? free + offset : 0)));
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());
    if (portSet)
        QCOMPARE(int(listener.serverPort()), free);
    QVERIFY(exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").endsWith("\r\n\r\nok"));
}

void tst_HttpListener::portInUse()
{
    QTemporaryDir dir;
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"port", occupant.serverPort()}}));
    BlockingHandler handler;
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^HttpListener: Cannot bind on port %1: .+").arg(occupant.serverPort())));
    HttpListener listener(settings.data(), &handler);
    QVERIFY(!listener.isListening());
}

void tst_HttpListener::noHandlerAllowedAnswers503()
{
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"maxThreads", 0}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());
    QTest::ignoreMessage(QtDebugMsg, "HttpListener: Too many incoming connections");
    QCOMPARE(exchange(listener.serverPort(), "GET /x HTTP/1.1\r\n\r\n"), g_tooManyConnections);
}

void tst_HttpListener::refusalsLoggedOncePerPeriod_data()
{
    // Thirty clients one after the other, each refused: by a pool that may have no thread, or,
    // without a wait, by one that cannot start a thread for want of descriptors (the process's
    // soft limit lowered to a few more than it has open), which tries again while they wait.
    QTest::addColumn<int>("maxThreads");
    QTest::addColumn<bool>("fewDescriptors");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("counted");
    QTest::newRow("no thread allowed")
        << 0 << false << "HttpListener: Too many incoming connections"
        << "^HttpListener: Too many incoming connections, (\\d+) more refused in the last 1000 ms$";
    QTest::newRow("too few descriptors for a new thread")
        << 100 << true << "HttpConnectionHandlerPool: too few free descriptors for a new handler"
        << "^HttpConnectionHandlerPool: too few free descriptors for a new handler, (\\d+) more in the last 1000 ms$";
}

void tst_HttpListener::refusalsLoggedOncePerPeriod()
{
    QFETCH(int, maxThreads);
    QFETCH(bool, fewDescriptors);
    QFETCH(QString, first);
    QFETCH(QString, counted);
    struct Line
    {
        qint64 at;
        QString text;
    };
    static QList<Line> lines;
    static QElapsedTimer clock;
    static QString prefix;
    static QtMessageHandler previous = nullptr;
    lines.clear();
    clock.start();
    prefix = first;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.startsWith(prefix))
            lines << Line{clock.elapsed(), text};
        previous(type, context, text);
    });
    const auto restoreHandler = qScopeGuard([]() { qInstallMessageHandler(previous); });
    // Refused at once, without waiting for a thread.
    const HttpServerSettings::Bounds bounds = testBounds(1000, 1000, 0);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"maxThreads", maxThreads}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    QVERIFY(listener.isListening());
    const qint64 softLimit = NativeDescriptors::softLimit();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const auto restoreLimit = qScopeGuard([&]() {
        if (fewDescriptors)
            TestEnv::runTool("prlimit", {"--pid", pid, QStringLiteral("--nofile=%1:").arg(softLimit)});
    });
    if (fewDescriptors) {
        const int open = QDir("/proc/self/fd").entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot).size();
        TestEnv::runTool("prlimit", {"--pid", pid, QStringLiteral("--nofile=%1:").arg(open + 16)});
        QVERIFY(!NativeDescriptors::haveFree(64));
    }
    const int refused = 30;
    for (int i = 0; i < refused; ++i)
        QCOMPARE(exchange(listener.serverPort(), "GET /x HTTP/1.1\r\n\r\n"), g_tooManyConnections);
    // Every time is in the log, most of them as a count; a pool short of descriptors says so for
    // each try to start a thread.
    const QRegularExpression countedLine(counted);
    auto logged = [&]() {
        int sum = 0;
        for (const Line &line : qAsConst(lines)) {
            const QRegularExpressionMatch match = countedLine.match(line.text);
            sum += match.hasMatch() ? match.captured(1).toInt() : 1;
        }
        return sum;
    };
    if (fewDescriptors)
        QTRY_VERIFY_WITH_TIMEOUT(logged() >= refused, 5000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(logged(), refused, 5000);
    QCOMPARE(lines.first().text, first);
    for (int i = 1; i < lines.size(); ++i) {
        QVERIFY2(lines.at(i).at - lines.at(i - 1).at >= 900,
                 qPrintable(QStringLiteral("%1 ms after the line before: %2").arg(lines.at(i).at - lines.at(i - 1).at).arg(lines.at(i).text)));
        QVERIFY2(countedLine.match(lines.at(i).text).hasMatch(), qPrintable(lines.at(i).text));
    }
}

void tst_HttpListener::silentConnectionsHoldNoThread_data()
{
    // Connections from one address that have not sent their requests yet (a burst whose heads
    // are on their way, a browser that opens connections ahead) wait without a thread; one more
    // client sends its request at once and is served; then the others send theirs.
    QTest::addColumn<int>("maxThreads");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("four threads, three connections silent") << 4 << 3 << QByteArray();
    QTest::newRow("one thread, three connections silent") << 1 << 3 << QByteArray();
    QTest::newRow("the shipped 100 threads, 150 connections with part of a head")
        << 100 << 150 << QByteArray("GET /x HT");
}

void tst_HttpListener::silentConnectionsHoldNoThread()
{
    QFETCH(int, maxThreads);
    QFETCH(int, waiting);
    QFETCH(QByteArray, sent);
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), 0, 10000);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"maxThreads", maxThreads}, {"readTimeout", 30000}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());
    const int socketsBefore = openSockets();
    QObject owner;
    QList<QTcpSocket *> clients;
    for (int i = 0; i < waiting; ++i) {
        auto *client = new QTcpSocket(&owner);
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        client->write(sent);
        clients << client;
    }
    // All accepted, and none has a thread.
    QTRY_COMPARE_WITH_TIMEOUT(openSockets(), socketsBefore + 2 * waiting, 10000);
    QCOMPARE(handlerThreads(), 0);
    QVERIFY(exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").endsWith("\r\n\r\nok"));
    const QByteArray request = "GET /x HTTP/1.1\r\n\r\n";
    for (QTcpSocket *client : qAsConst(clients)) {
        QVERIFY(client->state() == QAbstractSocket::ConnectedState && client->bytesAvailable() == 0);
        client->write(request.mid(sent.size()));
    }
    for (QTcpSocket *client : qAsConst(clients))
        QTRY_VERIFY(client->peek(1 << 16).endsWith("\r\n\r\nok"));
}

void tst_HttpListener::slowConnectionsGiveWay_data()
{
    // Four threads. One after the other, a connection from each address of occupants sends
    // occupied and so takes a thread, and then trickles bytes every 100 ms: a body that has
    // begun (a slow client), a whole request after which it idles, kept alive, or a request that
    // the handler takes long to answer. After boundMs (the grace time of a body) and more, a
    // client from clientFrom sends its request at once. dropped: how many occupants' connections
    // are closed unanswered to make room for the client; the others keep theirs, and are served
    // when they send the rest or their next request.
    QTest::addColumn<QStringList>("occupants");
    QTest::addColumn<QByteArray>("occupied");
    QTest::addColumn<int>("trickle");
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<QString>("clientFrom");
    QTest::addColumn<QByteArray>("replyStart");
    QTest::addColumn<int>("dropped");
    const QStringList oneAddress{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
    // The head and the first kilobyte and a half of the body: enough to be given a thread, and
    // at the floor rate of 5000 bytes a second (the tests' own) 300 ms beyond the grace time.
    const QByteArray body = "POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + QByteArray(1500, 'a');
    const QByteArray ok = "HTTP/1.1 200 OK";
    QTest::newRow("slow bodies past the grace time: one gives way")
        << oneAddress << body << 0 << 200 << "127.0.0.1" << ok << 1;
    QTest::newRow("slow bodies from several addresses, a client from one of them")
        << QStringList{"127.0.0.4", "127.0.0.1", "127.0.0.3", "127.0.0.1"} << body << 0 << 200 << "127.0.0.3" << ok
        << 1;
    QTest::newRow("slow bodies within the grace time keep their threads")
        << oneAddress << body << 0 << 60000 << "127.0.0.2" << g_tooManyConnections << 0;
    // 30000 bytes a second, six times the floor rate: a test slowed down by a loaded machine
    // stays above it.
    QTest::newRow("bodies at a fair rate keep their threads")
        << oneAddress << body << 3000 << 200 << "127.0.0.1" << g_tooManyConnections << 0;
    // Handed back to the listener whole: nobody is cut, and the client is served at once.
    QTest::newRow("kept-alive connections between requests go back to the listener")
        << oneAddress << QByteArray("GET /x HTTP/1.1\r\n\r\n") << 0 << 60000 << "127.0.0.2" << ok << 0;
    QTest::newRow("connections being served keep their threads")
        << oneAddress << QByteArray("GET /block HTTP/1.1\r\n\r\n") << 0 << 200 << "127.0.0.1"
        << g_tooManyConnections << 0;
}

void tst_HttpListener::slowConnectionsGiveWay()
{
    QFETCH(QStringList, occupants);
    QFETCH(QByteArray, occupied);
    QFETCH(int, trickle);
    QFETCH(int, boundMs);
    QFETCH(QString, clientFrom);
    QFETCH(QByteArray, replyStart);
    QFETCH(int, dropped);
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), 0, 10000);
    const int floorRate = 5000;
    const HttpServerSettings::Bounds bounds = testBounds(boundMs, boundMs, 500, HttpServerSettings::Bounds().newcomersWaiting, floorRate);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(
        listenerSettings(dir, {{"maxThreads", 4}, {"readTimeout", 30000}, {"maxRequestSize", 2000000}}));
    BlockingHandler handler;
    const auto release = qScopeGuard([&]() { handler.release.release(occupants.size()); });
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    QVERIFY(listener.isListening());
    const bool blocking = occupied.contains("/block");
    const bool keptAlive = !blocking && occupied.endsWith("\r\n\r\n");
    const int bodyStart = occupied.startsWith("POST") ? occupied.indexOf("\r\n\r\n") + 4 : -1;
    QObject owner;
    QList<QTcpSocket *> clients;
    QVector<int> bodySent;
    for (int i = 0; i < occupants.size(); ++i) {
        auto *client = new QTcpSocket(&owner);
        client->bind(QHostAddress(occupants.at(i)));
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        client->write(occupied);
        clients << client;
        bodySent << (bodyStart >= 0 ? occupied.size() - bodyStart : 0);
        // One after the other, so that the first has waited longest.
        QTRY_COMPARE(handlerThreads(), i + 1);
        if (keptAlive) {
            QTRY_VERIFY(client->peek(1 << 16).endsWith("\r\n\r\nok"));
            client->readAll();
        }
        if (blocking)
            QTRY_COMPARE(handler.entered.loadAcquire(), i + 1);
    }
    QTimer trickling;
    connect(&trickling, &QTimer::timeout, [&]() {
        for (int i = 0; i < clients.size(); ++i) {
            if (clients.at(i)->state() == QAbstractSocket::ConnectedState) {
                clients.at(i)->write(QByteArray(trickle, 'a'));
                bodySent[i] += trickle;
            }
        }
    });
    if (trickle > 0)
        trickling.start(100);
    // Time passes: the connections wait past the bound (unless it is a long one), and slow
    // bodies fall below the floor rate.
    QTest::qWait(boundMs < 60000 ? 2 * boundMs + 1500 * 1000 / floorRate : 300);

    const QByteArray reply = exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", 5000,
                                      clientFrom);
    QVERIFY2(reply.startsWith(replyStart), reply.constData());
    trickling.stop();
    // The connections that made room are gone unanswered; the others are served once their
    // requests are complete, or when they send their next request.
    if (blocking)
        handler.release.release(occupants.size());
    const auto closed = [&]() {
        return std::count_if(clients.cbegin(), clients.cend(), [](QTcpSocket *client) {
            return client->state() == QAbstractSocket::UnconnectedState;
        });
    };
    QTRY_COMPARE(int(closed()), dropped);
    for (QTcpSocket *client : qAsConst(clients)) {
        if (client->state() == QAbstractSocket::UnconnectedState) {
            QVERIFY(client->readAll().isEmpty());
            continue;
        }
        const int i = clients.indexOf(client);
        if (keptAlive)
            client->write(occupied);
        else if (bodyStart >= 0)
            client->write(QByteArray(1000000 - bodySent.at(i), 'a'));
        QTRY_VERIFY(client->peek(1 << 16).endsWith("\r\n\r\nok"));
        QVERIFY(client->readAll().startsWith("HTTP/1.1 200 OK"));
    }
}

void tst_HttpListener::silentNewcomersMakeRoom()
{
    // As many connections without a request as may wait, two of them with part of a head: a
    // client that sends its request still gets in, and is served; the connection that waited
    // longest is refused, the others wait on.
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), 0, 10000);
    const int waiting = 4;
    const HttpServerSettings::Bounds bounds = testBounds(200, 200, 10000, waiting);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"maxThreads", 2}, {"readTimeout", 30000}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    QVERIFY(listener.isListening());
    const int socketsBefore = openSockets();
    QObject owner;
    QList<QTcpSocket *> clients;
    for (int i = 0; i < waiting; ++i) {
        auto *client = new QTcpSocket(&owner);
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (i < 2)
            client->write("GET /x HT");
        clients << client;
        // One after the other, each accepted by the listener before the next.
        QTRY_COMPARE(openSockets(), socketsBefore + 2 * (i + 1));
    }
    QCOMPARE(handlerThreads(), 0);

    QTest::ignoreMessage(QtDebugMsg, "HttpListener: Too many incoming connections");
    const QByteArray reply = exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK") && reply.endsWith("\r\n\r\nok"), reply.constData());
    QTRY_COMPARE(clients.at(0)->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(clients.at(0)->readAll(), g_tooManyConnections);
    for (int i = 1; i < clients.size(); ++i)
        QCOMPARE(clients.at(i)->state(), QAbstractSocket::ConnectedState);
}

void tst_HttpListener::threadGivenUpServesTheNewcomer_data()
{
    // Two threads, both held by slow bodies past their grace time. A newcomer takes the place of
    // one of them, and the next client that of the other. The newcomer sends its request before
    // the next client arrives, or only after it; newcomerPath "/block" keeps the newcomer's
    // thread in the request handler until the next client has been answered, while the cleanup
    // timer runs.
    QTest::addColumn<QByteArray>("newcomerPath");
    QTest::addColumn<bool>("newcomerFirst");
    QTest::newRow("the next client arrives before the newcomer's request") << QByteArray("/x") << false;
    QTest::newRow("the newcomer's request is still being answered when the next client comes")
        << QByteArray("/block") << true;
}

void tst_HttpListener::threadGivenUpServesTheNewcomer()
{
    QFETCH(QByteArray, newcomerPath);
    QFETCH(bool, newcomerFirst);
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), 0, 10000);
    const HttpServerSettings::Bounds bounds = testBounds(200, 200, 3000, HttpServerSettings::Bounds().newcomersWaiting, 5000);
    QTemporaryDir dir;
    // Every idle thread is retired within a tenth of a second.
    QScopedPointer<QSettings> settings(
        listenerSettings(dir, {{"maxThreads", 2}, {"minThreads", 0}, {"cleanupInterval", 100}, {"readTimeout", 2000}}));
    BlockingHandler handler;
    MessageRecorder criticals(QtCriticalMsg);
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    // Declared after the listener, so released before it is destroyed: a thread held in the
    // request handler would hold up the end of the test, and leave a thread running.
    const auto release = qScopeGuard([&]() { handler.release.release(1); });
    QVERIFY(listener.isListening());
    QObject owner;
    auto connectFrom = [&](const QString &address) {
        auto *client = new QTcpSocket(&owner);
        client->bind(QHostAddress(address));
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!client->waitForConnected(5000))
            qWarning("connection from %s not made", qPrintable(address));
        return client;
    };
    QList<QTcpSocket *> slow;
    for (const QString &address : {QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.4")}) {
        slow << connectFrom(address);
        slow.last()->write("POST /x HTTP/1.1\r\nContent-Length: 15000\r\n\r\n" + QByteArray(1500, 'a'));
        QTRY_COMPARE(handlerThreads(), slow.size());
    }
    // Past the grace time, and below the floor rate of 5000 bytes a second.
    QTest::qWait(700);
    const QByteArray newcomerRequest = "GET " + newcomerPath + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    QTcpSocket *newcomer = connectFrom("127.0.0.2");
    if (newcomerFirst) {
        newcomer->write(newcomerRequest);
        QTRY_COMPARE(handler.entered.loadAcquire(), 1);
    }
    QTcpSocket *next = connectFrom("127.0.0.5");
    if (!newcomerFirst)
        newcomer->write(newcomerRequest);
    next->write("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Answered at once, not once the newcomer's request is done, and by a thread of its own.
    QTRY_VERIFY_WITH_TIMEOUT(next->peek(1 << 16).endsWith("\r\n\r\nok"), 3000);
    QVERIFY(next->readAll().startsWith("HTTP/1.1 200 OK"));
    handler.release.release(1);
    QTRY_VERIFY_WITH_TIMEOUT(newcomer->peek(1 << 16).endsWith("\r\n\r\nok"), 3000);
    QVERIFY(newcomer->readAll().startsWith("HTTP/1.1 200 OK"));
    for (QTcpSocket *client : qAsConst(slow)) {
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(client->readAll().isEmpty());
    }
    // No thread was retired while it served, nor left running.
    QVERIFY2(criticals.messages().isEmpty(), qPrintable(criticals.messages().join('\n')));
}

void tst_HttpListener::finishedConnectionsHoldNoThread_data()
{
    // One thread. A client's connection ends after its reply (or a refusal), and the client
    // reads the reply but keeps its end open; the end of the connection is the listener's, so
    // the next client is served at once.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("firstReply");
    QTest::newRow("a reply that closes the connection")
        << QByteArray("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n") << QByteArray("\r\n\r\nok");
    QTest::newRow("an HTTP/1.0 reply") << QByteArray("GET /x HTTP/1.0\r\n\r\n") << QByteArray("\r\n\r\nok");
    QTest::newRow("a refusal")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")
        << QByteArray("HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n");
}

void tst_HttpListener::finishedConnectionsHoldNoThread()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, firstReply);
    const HttpServerSettings::Bounds bounds = testBounds(1000, 1000, 500);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"maxThreads", 1}, {"readTimeout", 30000}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    QVERIFY(listener.isListening());
    QProcess client;
    client.start(TestEnv::python(), {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "keepopen",
                                     QString::number(listener.serverPort()), "--seconds", "30"});
    QVERIFY(client.waitForStarted());
    const auto stop = qScopeGuard([&]() {
        client.kill();
        client.waitForFinished(5000);
    });
    client.write(first);
    client.closeWriteChannel();
    QByteArray read;
    QTRY_VERIFY_WITH_TIMEOUT((read += client.readAllStandardOutput()).endsWith('\n'), 10000);
    QVERIFY2(read.startsWith("READ "), read.constData());
    const QByteArray reply = QJsonDocument::fromJson(read.mid(5)).array().at(0).toString().toLatin1();
    QVERIFY2(reply.endsWith(firstReply), reply.constData());
    const QByteArray next = exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    QVERIFY2(next.startsWith("HTTP/1.1 200 OK") && next.endsWith("\r\n\r\nok"), next.constData());
}

void tst_HttpListener::acceptPausedWithoutDescriptors()
{
    // No descriptor left for the connection that waits to be accepted: the listener says so, in
    // one line a second, and tries again now and then instead of at every round of the event
    // loop; once descriptors are free, the client is served.
    struct Line
    {
        qint64 at;
        QString text;
    };
    static QList<Line> lines;
    static QElapsedTimer clock;
    static QtMessageHandler previous = nullptr;
    lines.clear();
    clock.start();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.startsWith(QLatin1String("HttpListener: cannot accept")))
            lines << Line{clock.elapsed(), text};
        previous(type, context, text);
    });
    const auto restoreHandler = qScopeGuard([]() { qInstallMessageHandler(previous); });
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());
    const auto restoreLimit = qScopeGuard([]() { NativeDescriptors::raiseLimit(); });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    // Every descriptor that the process may open is open: the client's socket is the last.
    const int open = QDir("/proc/self/fd").entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot).size() - 1;
    TestEnv::runTool("prlimit", {"--pid", QString::number(QCoreApplication::applicationPid()),
                                 QStringLiteral("--nofile=%1:").arg(open)});
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!lines.isEmpty(), 5000);
    QCOMPARE(lines.first().text, QStringLiteral("HttpListener: cannot accept a connection: no descriptor left"));
    QTest::qWait(1500);
    const QRegularExpression counted("^HttpListener: cannot accept a connection: no descriptor left, (\\d+) more times "
                                     "in the last 1000 ms$");
    for (int i = 1; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = counted.match(lines.at(i).text);
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i).text));
        // Tried again every tenth of a second or so, not thousands of times.
        QVERIFY2(match.captured(1).toInt() <= 50, qPrintable(lines.at(i).text));
    }
    QVERIFY(client.bytesAvailable() == 0);
    NativeDescriptors::raiseLimit();
    QTRY_VERIFY_WITH_TIMEOUT(client.peek(1 << 16).endsWith("\r\n\r\nok"), 5000);
}

void tst_HttpListener::uploadWaitingForContinueNotCut_data()
{
    // curl sends a body of more than a megabyte only after "100 Continue", or after a second of
    // its own; with the pool full, a body that has not come after its grace time gives way.
    QTest::addColumn<bool>("poolFull");
    QTest::newRow("a free thread") << false;
    QTest::newRow("the pool full and a client waiting") << true;
}

void tst_HttpListener::uploadWaitingForContinueNotCut()
{
    QFETCH(bool, poolFull);
    const HttpServerSettings::Bounds bounds = testBounds(200, 200, 10000);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(
        listenerSettings(dir, {{"maxThreads", 2}, {"maxMultiPartSize", 10000000}, {"readTimeout", 30000}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler, nullptr, bounds);
    const auto release = qScopeGuard([&]() { handler.release.release(1); });
    QVERIFY(listener.isListening());
    QFile file(dir.filePath("upload.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(2000000, 'u')) == 2000000);
    file.close();
    QTcpSocket blocked;
    if (poolFull) {
        blocked.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        blocked.write("GET /block HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(handler.entered.loadAcquire(), 1);
    }
    QProcess curl;
    curl.start("curl", {"-sv", "-m", "20", "-F", "uploadedfile=@" + file.fileName(),
                        QStringLiteral("http://127.0.0.1:%1/x").arg(listener.serverPort())});
    QVERIFY(curl.waitForStarted());
    QTcpSocket waiting;
    if (poolFull) {
        // The upload holds the last thread; a client with its request waits for one.
        QTRY_COMPARE(handlerThreads(), 2);
        waiting.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        waiting.write("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 25000);
    const QByteArray trace = curl.readAllStandardError();
    QCOMPARE(curl.exitCode(), 0);
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("ok"));
    QVERIFY2(trace.contains("< HTTP/1.1 100 Continue"), trace.right(2000).constData());
    if (poolFull)
        QTRY_VERIFY_WITH_TIMEOUT(waiting.peek(1 << 16).endsWith("\r\n\r\nok"), 5000);
}

void tst_HttpListener::idleHandlersRetired_data()
{
    QTest::addColumn<int>("minThreads");
    QTest::newRow("one kept") << 1;
    QTest::newRow("none kept") << 0;
}

void tst_HttpListener::idleHandlersRetired()
{
    QFETCH(int, minThreads);
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"minThreads", minThreads}, {"cleanupInterval", 200}}));
    BlockingHandler handler;
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), 0, 10000);
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());
    // Five connections at once take five handlers; each has served a request when it closes.
    QList<QTcpSocket *> clients;
    for (int i = 0; i < 5; ++i) {
        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        client->write("GET /x HTTP/1.1\r\n\r\n");
        clients << client;
    }
    for (QTcpSocket *client : clients)
        QTRY_VERIFY(client->bytesAvailable() > 0);
    QCOMPARE(handlerThreads(), 5);
    for (QTcpSocket *client : clients) {
        client->abort();
        delete client;
    }
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), minThreads, 5000);
    // Idle ones are kept for reuse: the next connection needs no new thread.
    QVERIFY(exchange(listener.serverPort(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").endsWith("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(handlerThreads(), minThreads, 5000);
}

void tst_HttpListener::unusableTlsSettings_data()
{
    QTest::addColumn<QString>("keyFile");
    QTest::addColumn<QString>("certFile");
    QTest::addColumn<QString>("critical");
    // What the listener says, naming the file.
    QTest::addColumn<QString>("reason");
    QTest::newRow("certificate file missing") << "key.pem" << "missing.pem"
                                              << "HttpConnectionHandlerPool: cannot open sslCertFile %1/missing.pem"
                                              << "cannot open sslCertFile %1/missing.pem";
    QTest::newRow("key file missing") << "missing.pem" << "cert.pem"
                                      << "HttpConnectionHandlerPool: cannot open sslKeyFile %1/missing.pem"
                                      << "sslCertFile %1/cert.pem holds no valid certificate";
    QTest::newRow("only the certificate set") << "" << "cert.pem" << "" << "sslCertFile is set, sslKeyFile is not";
}

void tst_HttpListener::unusableTlsSettings()
{
    QFETCH(QString, keyFile);
    QFETCH(QString, certFile);
    QFETCH(QString, critical);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    for (const char *name : {"key.pem", "cert.pem"}) {
        QFile file(dir.path() + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("placeholder\n");
    }
    const quint16 port = TestEnv::freeTcpPort();
    QScopedPointer<QSettings> settings(
        listenerSettings(dir, {{"sslKeyFile", keyFile}, {"sslCertFile", certFile}, {"port", port}}));
    BlockingHandler handler;
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical.arg(dir.path())));
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QStringLiteral("HttpListener: Cannot listen on port %1: ").arg(port) + reason.arg(dir.path())));
    HttpListener listener(settings.data(), &handler);
    // A port meant for TLS never answers in plain text: it stays closed.
    QVERIFY(!listener.isListening());
    QCOMPARE(listener.tlsError(), reason.arg(dir.path()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!client.waitForConnected(5000));
}

// The port opens again after a hand-over that could not run. The files may have been put right
// meanwhile, but the connections still have no TLS: the port stays closed until the next start,
// never plain.
void tst_HttpListener::tlsFilesPutRightWhileRunning()
{
    QTemporaryDir dir;
    const quint16 port = TestEnv::freeTcpPort();
    QScopedPointer<QSettings> settings(
        listenerSettings(dir, {{"sslKeyFile", "key.pem"}, {"sslCertFile", "cert.pem"}, {"port", port}}));
    BlockingHandler handler;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpConnectionHandlerPool: cannot open sslCertFile "));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpListener: Cannot listen on port "));
    HttpListener listener(settings.data(), &handler);
    QVERIFY(!listener.isListening());
    const QString reason = listener.tlsError();
    QVERIFY(reason.startsWith("cannot open sslCertFile "));

    QVERIFY(TestEnv::writeTlsCertificate(dir.filePath("key.pem"), dir.filePath("cert.pem")));
    listener.closePort();
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpListener: Cannot listen on port "));
    listener.listen();
    QVERIFY(!listener.isListening());
    QCOMPARE(listener.tlsError(), reason);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!client.waitForConnected(2000));
}

// The room, the pool and the request gate keep the settings of the first listen(): binding
// again after a failed hand-over takes the same host and port, whatever the file says by then.
void tst_HttpListener::relistenKeepsFirstSettings()
{
    QTemporaryDir dir;
    const quint16 port = TestEnv::freeTcpPort();
    QScopedPointer<QSettings> settings(listenerSettings(dir, {{"port", port}}));
    BlockingHandler handler;
    HttpListener listener(settings.data(), &handler);
    QVERIFY(listener.isListening());

    const quint16 otherPort = TestEnv::freeTcpPort();
    QVERIFY(otherPort != port);
    listener.closePort();
    settings->setValue("host", "127.0.0.2");
    settings->setValue("port", otherPort);
    settings->sync();
    listener.listen();
    QVERIFY(listener.isListening());
    QCOMPARE(listener.serverAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(listener.serverPort(), port);
    QVERIFY(exchange(port, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").endsWith("\r\n\r\nok"));
}

void tst_HttpListener::refusedDescriptorClosedAndHandlerFreed()
{
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings(listenerSettings(dir, {}));
    BlockingHandler handler;
    HttpConnectionHandler connectionHandler(HttpServerSettings::read(*settings), &handler);
    // A descriptor that is not open: the socket refuses it.
    int descriptor = 900;
    while (QFile::exists(QStringLiteral("/proc/self/fd/%1").arg(descriptor)))
        ++descriptor;
    connectionHandler.handOut();
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpConnectionHandler \\(0x[0-9a-f]+\\): cannot initialize socket: "));
    HttpConnection connection;
    connection.descriptor = descriptor;
    qRegisterMetaType<HttpConnection>("HttpConnection");
    QMetaObject::invokeMethod(&connectionHandler, "handleConnection", Qt::QueuedConnection,
                              Q_ARG(HttpConnection, connection));
    // Free again at once, not after a read time-out (10 s by default) or never.
    QTRY_VERIFY_WITH_TIMEOUT(!connectionHandler.isBusy(), 2000);
}

void tst_HttpListener::shutdownWaitIsBounded()
{
    QTemporaryDir dir;
    // Never freed: a handler thread left running at shutdown still refers to both.
    QSettings *settings = listenerSettings(dir, {{"readTimeout", 500}});
    auto *handler = new BlockingHandler;
    auto *listener = new HttpListener(settings, handler);
    QVERIFY(listener->isListening());
    // Five threads stuck in the request handler: the shutdown waits for all of them under one
    // bound (read time-out plus 2 s), not one bound after the other.
    const int stuck = 5;
    QList<QTcpSocket *> clients;
    for (int i = 0; i < stuck; ++i) {
        auto *client = new QTcpSocket(this);
        client->connectToHost(QHostAddress::LocalHost, listener->serverPort());
        client->write("GET /block HTTP/1.1\r\n\r\n");
        clients << client;
    }
    QTRY_COMPARE(handler->entered.loadAcquire(), stuck);
    for (int i = 0; i < stuck; ++i)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpConnectionHandlerPool: handler 0x[0-9a-f]+ did not stop within 2500 ms"));
    QElapsedTimer clock;
    clock.start();
    delete listener;
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 2400 && elapsed < 2 * 2500, qPrintable(QString::number(elapsed)));
    handler->release.release(stuck);
    qDeleteAll(clients);
}

QTEST_GUILESS_MAIN(tst_HttpListener)
#include "tst_HttpListener.moc"
