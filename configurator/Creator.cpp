#include "Creator.h"

#include "HelperStarter.h"
#include "HttpConnectionHandlerPool.h"
#include "HttpListener.h"
#include "MyHttpRequestHandler.h"
#include "PdfConverter.h"
#include "ProgramStart.h"
#include "QuickExit.h"
#include "StaticFileController.h"
#include "TrayMenu.h"

#include <QApplication>
#include <QSettings>

namespace vexo {

Creator::Creator(const QString &configPath, bool restarted, QObject *parent) : QObject(parent)
{
    auto settingsIn = [&](const QString &group) { return ProgramStart::settingsIn(configPath, group, this); };
    QSettings *docroot = settingsIn(QStringLiteral("docroot"));
    auto *staticFiles = new StaticFileController(docroot, this);
    qDebug("ServiceHelper: Starting service");
    QSettings *listenerSettings = settingsIn(QStringLiteral("listener"));
    m_requestHandler = new MyHttpRequestHandler(staticFiles, docroot, this);
    // Before the port opens, so that no hand-over call can come before its slot is connected.
    // The call waits for the outcome, so that it can say when the program goes on after all.
    connect(m_requestHandler, &MyHttpRequestHandler::restartAppAsAdmin, this, &Creator::slotRestartAppAsAdmin,
            Qt::BlockingQueuedConnection);
    connect(m_requestHandler, &MyHttpRequestHandler::runAutoUpdate, this, &Creator::slotRunAutoUpdate,
            Qt::BlockingQueuedConnection);
    m_listener = new HttpListener(listenerSettings, m_requestHandler, this);
    m_trayMenu = new TrayMenu(qobject_cast<QApplication *>(QCoreApplication::instance()), settingsIn(QString()),
                              TrayMenu::ConfigurationProgram);
    if (!m_listener->isListening()) {
        // A port meant for TLS stays closed while its key or certificate cannot be used.
        m_trayMenu->showBindError(m_listener->tlsError());
    } else if (!restarted) {
        m_trayMenu->slotLaunchBrowser();
        m_trayMenu->showRunningMessage();
    }
    connect(m_trayMenu, &TrayMenu::exitApp, this, &Creator::slotExitApp);
}

Creator::~Creator() { delete m_trayMenu; }

void Creator::slotExitApp()
{
    // Conversions under way answer at once, so their threads end within the wait below, and no
    // converter process outlives the program.
    PdfConverter::instance().shutDown();
    delete m_listener;
    m_listener = nullptr;
    // A connection thread that outlasted the wait may still be inside the request handler, which
    // the teardown after the event loop would free under it.
    if (HttpConnectionHandlerPool::anyHandlerLeftRunning()) {
        qWarning("Creator: a request is still running; the program ends without taking down its objects");
        QuickExit::now(0);
    }
    QCoreApplication::exit(0);
}

void Creator::slotRestartAppAsAdmin(bool *started) { *started = handOver(QStringLiteral("Vexo_admin")); }

void Creator::slotRunAutoUpdate(bool *started) { *started = handOver(QStringLiteral("www/root/Vexo_setup")); }

bool Creator::handOver(const QString &helper)
{
    // A second call that came while the first was handled: its launcher runs already.
    if (m_handedOver)
        return true;
    if (!m_listener)
        return false; // on the way out by Quit
    const HelperStarter starter;
    if (starter.resolve(helper).isEmpty()) {
        qWarning("Creator: %s is missing or not executable; the program keeps running", qPrintable(helper));
        return false;
    }
    // The port is free before the helper runs, for the program that it starts. Only the
    // listening socket goes: the connection threads stay, the one that asked waits for this.
    m_listener->closePort();
    if (!starter.start(helper, {QStringLiteral("-r")})) {
        qWarning("Creator: %s cannot run; the program keeps running", qPrintable(helper));
        m_listener->listen();
        return false;
    }
    m_handedOver = true;
    QMetaObject::invokeMethod(this, &Creator::endAfterHandOver, Qt::QueuedConnection);
    return true;
}

void Creator::endAfterHandOver()
{
    PdfConverter::instance().shutDown();
    delete m_listener;
    m_listener = nullptr;
    // At once, as the hand-over asks, and without the static destructors: a connection thread may
    // still be inside the handler.
    QuickExit::now(HandOverExitCode);
}

} // namespace vexo
