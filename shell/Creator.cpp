#include "Creator.h"

#include "Database.h"
#include "HelperStarter.h"
#include "HttpConnectionHandlerPool.h"
#include "HttpListener.h"
#include "HttpSessionStore.h"
#include "Logs.h"
#include "MyHttpRequestHandler.h"
#include "PdfConverter.h"
#include "ProgramStart.h"
#include "QuickExit.h"
#include "StaticFileController.h"
#include "TrayMenu.h"

#include <QApplication>
#include <QSettings>

Creator::Creator(const QString &configPath, bool restarted, QObject *parent) : QObject(parent)
{
    auto settingsIn = [&](const QString &group) { return ProgramStart::settingsIn(configPath, group, this); };
    m_sessionStore = new HttpSessionStore(settingsIn(QStringLiteral("sessions")), this);
    QSettings *docroot = settingsIn(QStringLiteral("docroot"));
    m_staticFiles = new StaticFileController(docroot, this);
    qDebug("ServiceHelper: Starting service");
    QSettings *listenerSettings = settingsIn(QStringLiteral("listener"));
    m_requestHandler = new MyHttpRequestHandler(m_staticFiles, m_sessionStore, docroot, this);
    // A run that was killed in an import may have left gigabytes behind; this process holds the
    // installation's lock, so no import of another one uses them.
    m_requestHandler->removeImportLeftovers();
    // Before the port opens, so that no restart call can come before its slot is connected.
    // The call waits for the outcome, so that it can say when the program goes on after all.
    connect(m_requestHandler, &MyHttpRequestHandler::restartAppAsAdmin, this, &Creator::slotRestartAppAsAdmin,
            Qt::BlockingQueuedConnection);
    m_listener = new HttpListener(listenerSettings, m_requestHandler, this);
    m_trayMenu = new TrayMenu(qApp, settingsIn(QString()));
    if (!m_listener->isListening()) {
        // A port meant for TLS stays closed while its key or certificate cannot be used.
        m_trayMenu->showBindError(m_listener->tlsError());
    } else if (!restarted) {
        m_trayMenu->slotLaunchBrowser();
        m_trayMenu->showRunningMessage();
    }

    connect(m_trayMenu, &TrayMenu::exitApp, this, &Creator::slotExitApp);
    Logs::addLog(Logs::Info, tr("Program started"));
}

Creator::~Creator() { delete m_trayMenu; }

void Creator::shutDown()
{
    PdfConverter::instance().shutDown();
    m_requestHandler->stopForExit();
    delete m_listener;
    m_listener = nullptr;
    // Last: the archive's final rows and every request's changes are written by now.
    if (!Database::finishCheckpoints())
        qWarning("Creator: a reader still holds part of the write-ahead log at exit");
}

void Creator::leave(int code)
{
    if (HttpConnectionHandlerPool::anyHandlerLeftRunning()) {
        qWarning("Creator: a request is still running; the program ends without taking down its objects");
        // The archive and the event log are written by now; this thread's connection has no
        // statement open between two events.
        Database::closeThisThread();
        QuickExit::now(code);
    }
    QCoreApplication::exit(code);
}

void Creator::slotExitApp()
{
    shutDown();
    leave(0);
}

void Creator::slotRestartAppAsAdmin(bool *started)
{
    // A second call that came while the first was handled: its launcher runs already.
    if (m_restarting) {
        *started = true;
        return;
    }
    *started = false;
    if (!m_listener)
        return; // on the way out by Quit
    const HelperStarter starter;
    const QString launcher = QStringLiteral("Vexo_admin");
    if (starter.resolve(launcher).isEmpty()) {
        qWarning("Creator: %s is missing or not executable; the program keeps running", qPrintable(launcher));
        return;
    }
    // Before the launcher runs: polling pauses, its passes have ended, and the port is free for
    // the program that it starts. Only the listening socket goes: the connection threads stay,
    // the one that asked waits for this. Polling ends (session breaks, last archive rows) only
    // once the launcher runs, on the way out, while the new instance waits for this one's lock:
    // a launcher that cannot run leaves the alarms and the archive as they were.
    m_requestHandler->pauseForHandOver();
    m_listener->closePort();
    if (!starter.start(launcher, {QStringLiteral("-r")})) {
        qWarning("Creator: %s cannot run; the program keeps running", qPrintable(launcher));
        m_listener->listen();
        m_requestHandler->resumeAfterHandOver();
        return;
    }
    m_restarting = true;
    *started = true;
    // Once the call has its answer: through the event loop and the teardown of every object,
    // as Quit does.
    QMetaObject::invokeMethod(
        this,
        [this] {
            shutDown();
            leave(12);
        },
        Qt::QueuedConnection);
}
