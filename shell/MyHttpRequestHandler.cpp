#include "MyHttpRequestHandler.h"

#include "Alarms.h"
#include "AlarmsManager.h"
#include "ArchiveCsvFile.h"
#include "ArchiveManager.h"
#include "ArchiveRequestReader.h"
#include "CallReader.h"
#include "ConfigManager.h"
#include "ConnectionManager.h"
#include "DeviceManager.h"
#include "DeviceSearch.h"
#include "HttpCookie.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpSessionStore.h"
#include "JsonReply.h"
#include "Logs.h"
#include "ModbusEngine.h"
#include "Poller.h"
#include "SMTPManager.h"
#include "SessionLogin.h"
#include "SettingsManager.h"
#include "StaticFileController.h"
#include "Stats.h"
#include "SystemFun.h"
#include "Updates.h"
#include "UpdateRequestReader.h"
#include "UsersManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <cstring>
#include <memory>

using Guard = CallTable::Guard;
using Connection = CallReader::Connection;
using Device = DeviceManager::Device;
using Entry = ConnectionManager::Entry;
using View = DeviceManager::View;
using ViewCall = CallReader::ViewCall;
using UserCall = CallReader::UserCall;

namespace {

// The login page is exempt from the login only when it is the page asked for, never a folder
// or a file name that merely ends in it ("/exportConfig.html;/login.html" is the login page,
// "/exportConfig.html/login.html" too, and neither reaches the export).
bool isLoginPage(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1) == "login.html";
}

// The pages that the handler serves itself; any other path is a file of the document root. A
// path names the first page whose name it holds.
enum class Page { None, Call, SaveFile, ExportConfig, DownloadCsv, ImportConfig, LoadFile };

const struct
{
    const char *name;
    Page page;
} kPages[] = {{"ajax.html", Page::Call},
              {"saveFile.html", Page::SaveFile},
              {"exportConfig.html", Page::ExportConfig},
              {"downloadCSV.html", Page::DownloadCsv},
              {"importConfig.html", Page::ImportConfig},
              {"loadFile.html", Page::LoadFile}};

Page pageOf(const QByteArray &path)
{
    for (const auto &entry : kPages) {
        if (path.contains(entry.name))
            return entry.page;
    }
    return Page::None;
}

// A cookie name as HTTP defines a token: visible characters without separators.
bool isCookieToken(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    }
    return true;
}

// The file name of a Content-Disposition header as a quoted string.
QByteArray quotedFileName(const QByteArray &name)
{
    QByteArray out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    return out.append('"');
}

} // namespace

MyHttpRequestHandler::MyHttpRequestHandler(StaticFileController *staticFiles, HttpSessionStore *sessions,
                                           QSettings *docroot, QObject *parent, const QString &appDir)
    : HttpRequestHandler(parent), m_staticFiles(staticFiles), m_sessions(sessions),
      m_appDir(appDir.isEmpty() ? QCoreApplication::applicationDirPath() : appDir),
      m_calls(&m_databaseMutex, &m_modbusMutex)
{
    m_modbusEngine = new ModbusEngine(this);
    m_configManager = new ConfigManager(this);
    m_configManager->dbPath = m_appDir + QStringLiteral("/db.sqlite");
    m_configManager->tempDbPath = m_appDir + QStringLiteral("/db_temp.sqlite");
    if (m_configManager->databaseExists())
        m_configManager->openDatabase();
    else
        m_configManager->clearDatabase();

    m_connectionManager = new ConnectionManager(this);
    m_deviceManager = new DeviceManager(this);
    m_archiveManager = new ArchiveManager(this);
    m_alarmsManager = new AlarmsManager(this);
    g_settings.loadSettings();
    m_poller = new Poller(m_connectionManager, this);
    m_calls.setPoller(m_poller);
    // Read before the updater takes the settings object on to its own group.
    const QString documentRoot = docroot->value(QStringLiteral("path"), QStringLiteral(".")).toString();
    m_updates = new Updates(docroot, this);
    m_systemFun = new SystemFun(this, documentRoot);
    m_deviceSearch = new DeviceSearch(this);

    connect(this, &MyHttpRequestHandler::startPolling, m_poller, &Poller::startPolling);
    connect(this, &MyHttpRequestHandler::stopPolling, m_poller, &Poller::stopPolling);

    bindCalls();

    m_flagTimer = new QTimer(this);
    connect(m_flagTimer, &QTimer::timeout, this, &MyHttpRequestHandler::checkFlags);
    m_flagTimer->start(1000);

    if (g_settings.defaultAppState == 1)
        emit startPolling();
}

MyHttpRequestHandler::~MyHttpRequestHandler() = default;

void MyHttpRequestHandler::stopForExit()
{
    m_flagTimer->stop();
    // Also when idle: a start that waits for an import to end is dropped.
    emit stopPolling();
}

void MyHttpRequestHandler::pauseForHandOver()
{
    m_flagTimer->stop();
    m_poller->pauseTicks();
}

void MyHttpRequestHandler::resumeAfterHandOver()
{
    m_flagTimer->start(1000);
    m_poller->resumeTicks();
}

void MyHttpRequestHandler::removeImportLeftovers()
{
    m_configManager->discardTempDb();
    HttpRequest::removeLeftoverFiles();
}

void MyHttpRequestHandler::setLockWaits(int databaseMs, int modbusMs, int flagsMs)
{
    m_databaseWait = databaseMs;
    m_flagsWait = flagsMs;
    m_calls.setWaits(CallTable::Waits{databaseMs, modbusMs});
}

void MyHttpRequestHandler::bindCalls()
{
    // Each name is one line: the operation it runs and, for the other calls, its lock and rights.
    auto cfg = [this](const QByteArray &name, CallTable::Call call) { m_calls.addConfig(name, std::move(call)); };
    auto call = [this](const QByteArray &name, CallTable::Call call, Guard guard = Guard::None, bool full = false) {
        m_calls.add(name, std::move(call), guard, full);
    };
    AlarmsManager *alarms = m_alarmsManager;
    ArchiveManager *archive = m_archiveManager;
    ConfigManager *config = m_configManager;
    ConnectionManager *connections = m_connectionManager;
    DeviceManager *devices = m_deviceManager;
    ModbusEngine *engine = m_modbusEngine;
    SystemFun *system = m_systemFun;
    Updates *updates = m_updates;
    DeviceSearch *search = m_deviceSearch;

    cfg("cfg_getConfiguredConnection", [=](const t_GetArray &, int) { return connections->getConfiguredConnection(); });
    const auto connection = [](Connection kind, bool withId) {
        return [=](const t_GetArray &p) { return CallReader::connection(p, kind, withId); };
    };
    cfg("cfg_addNewSerialConnection", CallTable::typed(connection(Connection::Serial, false), [=](const Entry &e, int) {
        return connections->addNewSerialConnection(e);
    }));
    cfg("cfg_editSerialConnection", CallTable::typed(connection(Connection::Serial, true), [=](const Entry &e, int) {
        return connections->editSerialConnection(e);
    }));
    cfg("cfg_removeSerialConnection", CallTable::typed(CallReader::removal, [=](const Entry &e, int) {
        return connections->removeSerialConnection(e);
    }));
    cfg("cfg_addNewTcpConnection", CallTable::typed(connection(Connection::Tcp, false), [=](const Entry &e, int) {
        return connections->addNewTcpConnection(e);
    }));
    cfg("cfg_editTcpConnection", CallTable::typed(connection(Connection::Tcp, true), [=](const Entry &e, int) {
        return connections->editTcpConnection(e);
    }));
    cfg("cfg_removeTcpConnection", CallTable::typed(CallReader::removal, [=](const Entry &e, int) {
        return connections->removeTcpConnection(e);
    }));
    cfg("cfg_addNewMqttConnection", CallTable::typed(connection(Connection::Mqtt, false), [=](const Entry &e, int) {
        return connections->addNewMqttConnection(e);
    }));
    cfg("cfg_editMqttConnection", CallTable::typed(connection(Connection::Mqtt, true), [=](const Entry &e, int) {
        return connections->editMqttConnection(e);
    }));
    cfg("cfg_removeMqttConnection", CallTable::typed(CallReader::removal, [=](const Entry &e, int) {
        return connections->removeMqttConnection(e);
    }));
    cfg("cfg_getDevCfg", [=](const t_GetArray &, int) { return devices->getDevCfg(); });
    cfg("cfg_addNewDevice", CallTable::typed([](const t_GetArray &p) { return CallReader::device(p, false); },
                                             [=](const Device &d, int) { return devices->addNewDevice(d); }));
    cfg("cfg_editDevice", CallTable::typed([](const t_GetArray &p) { return CallReader::device(p, true); },
                                           [=](const Device &d, int) { return devices->editDevice(d); }));
    cfg("cfg_removeDevice", CallTable::typed(CallReader::deviceRemoval,
                                             [=](const Device &d, int) { return devices->removeDevice(d); }));
    cfg("cfg_getViewsCfg", [=](const t_GetArray &, int) { return devices->getViewsCfg(); });
    const auto view = [](ViewCall call) { return [call](const t_GetArray &p) { return CallReader::view(p, call); }; };
    cfg("cfg_addNewView", CallTable::typed(view(ViewCall::Add), [=](const View &v, int) { return devices->addNewView(v); }));
    cfg("cfg_editView", CallTable::typed(view(ViewCall::Edit), [=](const View &v, int) { return devices->editView(v); }));
    cfg("cfg_removeView", CallTable::typed(view(ViewCall::Remove), [=](const View &v, int) { return devices->removeView(v); }));
    cfg("cfg_viewNameExists", CallTable::typed(view(ViewCall::NameCheck), [=](const View &v, int) {
        return devices->viewNameExists(v);
    }));

    cfg("cfg_getAlarmsCfg", [=](const t_GetArray &, int) { return alarms->getAlarmsCfg(); });
    cfg("cfg_saveAlarmsCfg", CallTable::typed(CallReader::alarms, [=](const AlarmsManager::Saved &r, int) {
        return alarms->saveAlarmsCfg(r);
    }));
    cfg("cfg_getSetting", [](const t_GetArray &, int) { return g_settings.getSetting(); });
    cfg("cfg_saveSetting", CallTable::typed(CallReader::settings, [](const SettingsManager::Saved &r, int) {
        return g_settings.saveSetting(r);
    }));
    cfg("cfg_getUsersCfg", [](const t_GetArray &, int) { return g_usersManager.getUsersCfg(); });
    const auto user = [](UserCall call) { return [call](const t_GetArray &p) { return CallReader::user(p, call); }; };
    using UserEdit = UsersManager::Edit;
    cfg("cfg_addNewUser", CallTable::typed(user(UserCall::Add), [](const UserEdit &e, int) {
        return g_usersManager.addNewUser(e);
    }));
    cfg("cfg_editUser", CallTable::typed(user(UserCall::Edit), [](const UserEdit &e, int) {
        return g_usersManager.editUser(e);
    }));
    cfg("cfg_setUserPass", CallTable::typed(user(UserCall::Password), [](const UserEdit &e, int) {
        return g_usersManager.setUserPass(e);
    }));
    cfg("cfg_removeUser", CallTable::typed(user(UserCall::Remove), [](const UserEdit &e, int) {
        return g_usersManager.removeUser(e);
    }));
    // A read-only user sees the mail settings without the password.
    cfg("cfg_getSMTPSetting", [](const t_GetArray &, int privilege) { return g_smtpManager.getSMTPSetting(privilege == 1); });
    cfg("cfg_saveSMTPSetting", CallTable::typed([](const t_GetArray &p) { return CallReader::smtp(p, false); },
                                                [](const SMTPManager::Posted &r, int) {
                                                    return g_smtpManager.saveSMTPSetting(r);
                                                }));
    cfg("cfg_clearDatabase", [=](const t_GetArray &, int) { return config->clearDatabase(); });
    cfg("cfg_convertDatabase", [=](const t_GetArray &, int) { return config->convertDatabase(); });

    Poller *poller = m_poller;

    call("getAppState", [=](const t_GetArray &, int) { return poller->getAppState(); });
    call("startPolling", [this](const t_GetArray &, int) { return requestPolling(true); });
    call("stopPolling", [this](const t_GetArray &, int) { return requestPolling(false); });
    call("getAllValues", [=](const t_GetArray &, int) { return poller->getAllValues(); });
    call("getArchGeneralInfo", [=](const t_GetArray &, int) { return archive->getArchGeneralInfo(); });
    call("getArchGridData", CallTable::typed(ArchiveRequestReader::grid, [=](const ArchiveRequest::Grid &r, int) {
        return archive->grid(r);
    }));
    call("generateCSVFile", CallTable::typed(ArchiveRequestReader::csv, [=](const ArchiveRequest::Csv &r, int) {
        return archive->csv(r);
    }));
    call("getReportGridData", CallTable::typed(ArchiveRequestReader::report, [=](const ArchiveRequest::Report &r, int) {
        return archive->report(r);
    }));
    call("deleteArchivedData", [=](const t_GetArray &, int) { return archive->deleteArchivedData(); }, Guard::None, true);
    call("getLogsGridData", CallTable::typed(CallReader::logs, [](const Logs::Selection &r, int) {
        return Logs::getLogsGridData(r, false);
    }));
    call("deleteLogsEnries", CallTable::typed(CallReader::logs, [](const Logs::Selection &r, int) {
        return Logs::getLogsGridData(r, true);
    }), Guard::None, true);
    call("getAlarmsStates", [](const t_GetArray &, int) { return g_alarms.getAlarmsStates(); });
    call("confirmAlarm", CallTable::typed(CallReader::alarmConfirmation, [](const Alarms::Confirmation &r, int) {
        return g_alarms.confirmAlarm(r);
    }));
    call("confirmAllAlarms", [](const t_GetArray &, int) { return g_alarms.confirmAllAlarms(); });
    call("getModbusStats", [](const t_GetArray &, int) { return g_stats.getModbusStats(); }, Guard::Statistics);
    call("getMqttStats", [](const t_GetArray &, int) { return g_stats.getMqttStats(); }, Guard::Statistics);
    call("resetAllStats", [](const t_GetArray &, int) { g_stats.resetAllStats(); return plainSuccessJson(); }, Guard::Statistics);
    call("resetModbusStats", [](const t_GetArray &, int) { g_stats.resetModbusStats(); return plainSuccessJson(); }, Guard::Statistics);
    call("resetMqttStats", [](const t_GetArray &, int) { g_stats.resetMqttStats(); return plainSuccessJson(); }, Guard::Statistics);
    call("getGeneralInfo", [=](const t_GetArray &, int privilege) { return system->getGeneralInfo(privilege); });
    call("startSearchingDevices", [=](const t_GetArray &, int) { return search->startSearchingDevices(); });
    call("getSearchedDevices", [=](const t_GetArray &, int) { return search->getSearchedDevices(); });
    call("updateViewsTimes", CallTable::typed(CallReader::viewsTimes, [=](const DeviceManager::ViewsTimes &t, int) {
        return devices->updateViewsTimes(t);
    }));
    call("sendTestEmail", CallTable::typed([](const t_GetArray &p) { return CallReader::smtp(p, true); },
                                           [](const SMTPManager::Posted &r, int) { return g_smtpManager.sendTestMail(r); }));
    call("pingDevice", CallTable::typed(CallReader::deviceTest, [=](const ModbusEngine::Test &t, int) {
        return engine->pingDevice(t);
    }), Guard::Modbus);
    call("getPortSettings", [](const t_GetArray &, int) { return QByteArray(); }, Guard::Modbus);
    call("check4Updates", CallTable::typed(UpdateRequestReader::query, [=](const Updates::Query &q, int) {
        return updates->check4Updates(q);
    }));
    // Installing modules replaces files of the installation: full rights only.
    call("startUpdating", CallTable::typed(UpdateRequestReader::modules, [=](const Updates::Installation &i, int) {
        return updates->startUpdating(i);
    }), Guard::None, true);
    call("getUpdateStatus", [=](const t_GetArray &, int) { return updates->getUpdateStatus(); });
    // The restart hands the installation to another program: full rights only.
    call("runAsAdministrator", [this](const t_GetArray &, int) {
        bool started = false;
        emit restartAppAsAdmin(&started);
        return started ? QByteArray() : buildErrorJson(tr("Unable to start %1!").arg(QStringLiteral("Vexo_admin")));
    }, Guard::None, true);
}

QByteArray MyHttpRequestHandler::requestPolling(bool start)
{
    // Polling could only start on the configuration that the import is about to replace.
    if (start && m_poller->importUnderWay())
        return buildErrorJson(QStringLiteral("Configuration import in progress"));
    if (!m_flagsMutex.tryLock(m_flagsWait))
        return QByteArray();
    (start ? m_startRequested : m_stopRequested) = true;
    m_flagsMutex.unlock();
    return start ? m_poller->requestStart() : m_poller->requestStop();
}

void MyHttpRequestHandler::checkFlags()
{
    if (!m_flagsMutex.tryLock(m_flagsWait))
        return;
    const bool start = m_startRequested;
    const bool stop = m_stopRequested;
    m_startRequested = m_stopRequested = false;
    m_flagsMutex.unlock();
    // Emitted outside the lock: the poller's start and stop take their time, and a browser that
    // asks meanwhile should not wait for them.
    if (start)
        emit startPolling();
    if (stop)
        emit stopPolling();
}

void MyHttpRequestHandler::answerJson(HttpResponse &response, const QByteArray &body)
{
    response.setStatus(200, "OK");
    response.setHeader("Content-Type", "text/html");
    response.write(body, true);
}

void MyHttpRequestHandler::answerEmpty(HttpResponse &response, int status, const QByteArray &text)
{
    response.setStatus(status, text);
    response.write(QByteArray(), true);
}

bool MyHttpRequestHandler::admitted(const HttpRequest &request, HttpResponse &response) const
{
    // Everything but the plain files of the document root may act or hand out data: the call
    // point, the file pages and a login (a login is a change too, a logout as well). A page of
    // another site may embed files and link to the login page, never drive these.
    const QByteArray path = request.getPath();
    bool shows = pageOf(path) == Page::None;
    if (shows && isLoginPage(path)) {
        const QByteArray method = request.getMethod();
        const t_GetArray params = request.getParameterMap();
        shows = (method == "GET" || method == "HEAD") && !RequestParams::has(params, "username")
                && !RequestParams::has(params, "password") && !RequestParams::has(params, "logout");
    }
    return m_gate.admit(request, response, shows ? RequestGate::Effect::shows : RequestGate::Effect::acts);
}

void MyHttpRequestHandler::listenerStarted(const HttpServerSettings &settings) { m_gate = RequestGate(settings); }

bool MyHttpRequestHandler::acceptsBody(const HttpRequest &request, HttpResponse &response)
{
    return admitted(request, response);
}

void MyHttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    if (!admitted(request, response))
        return;
    const t_GetArray params = request.getParameterMap();
    const QByteArray path = request.getPath();
    const bool loginPage = isLoginPage(path);

    if (!g_settings.sessionEnabled) {
        if (loginPage) {
            response.redirect("root/home.html");
            return;
        }
        servePage(request, response, params, 255);
        return;
    }

    // Only the login page opens a session. A login gives the session a new id, so requests that
    // were under way with the old one (a favicon, a script) come back unknown; were they to open
    // sessions of their own, their cookies would replace the new one and undo the login.
    HttpSession session = m_sessions->getSession(request, response, loginPage);
    session.setLastAccess();
    int rights = 0;
    const SessionLogin held(session);
    if (held.isLoggedIn()) {
        // Every request acts with the rights that its user's row gives now, and only while the
        // login stands (UserCredentials): a login ended by a change of the row (removed,
        // renamed, another password, an import or a clear) ends here, in every browser.
        rights = held.rights();
        if (rights < 0) {
            // The users could not be read: nothing is done on rights that nobody could confirm,
            // and the login stays for the next request.
            answerEmpty(response, 500, "Internal error");
            return;
        }
        if (rights == 0) {
            m_sessions->removeSession(session);
            session = loginPage ? m_sessions->getSession(request, response, true) : HttpSession();
        }
    }
    const SessionLogin login(session);
    if (!login.isLoggedIn()) {
        loginStep(request, response, params, session);
        return;
    }

    const int privilege = static_cast<qint16>(rights);
    if (request.getCookie("user").isEmpty())
        response.setCookie(SessionLogin::userCookie(login.username()));
    if (loginPage) {
        if (RequestParams::has(params, "logout")) {
            m_sessions->removeSession(session);
            response.redirect("login.html");
        } else {
            response.redirect("root/home.html");
        }
        return;
    }
    servePage(request, response, params, privilege, &session);
}

void MyHttpRequestHandler::loginStep(HttpRequest &request, HttpResponse &response, const t_GetArray &params,
                                     HttpSession &session)
{
    const QByteArray path = request.getPath();
    if (isLoginPage(path)) {
        if (RequestParams::has(params, "username") && RequestParams::has(params, "password")) {
            UserCredentials::Match match;
            if (UserCredentials::login(RequestParams::text(params, "username"),
                                       UsersManager::passwordDigest(RequestParams::text(params, "password")),
                                       &match) <= 0) {
                answerJson(response, "{\"success\":false}");
                return;
            }
            // A fresh id at login: an id that someone planted before the login is worth nothing.
            SessionLogin(m_sessions->renewSession(session, response)).start(match);
            response.setCookie(SessionLogin::userCookie(match.username));
            answerJson(response, plainSuccessJson());
            return;
        }
        // The login page itself, and nothing else: no file page and no call is reached this way.
        m_staticFiles->service(request, response);
        return;
    }
    if (path.contains("index.html")) {
        response.redirect("login.html");
    } else if (path.contains("ajax.html")) {
        answerJson(response, buildErrorJson(QStringLiteral("User not logged in")));
    } else if (path.contains(".html")) {
        response.redirect("/login.html");
    } else {
        // Scripts, style sheets and images of the login page.
        m_staticFiles->service(request, response);
    }
}

void MyHttpRequestHandler::servePage(HttpRequest &request, HttpResponse &response, const t_GetArray &params,
                                     int privilege, HttpSession *session)
{
    switch (pageOf(request.getPath())) {
    case Page::Call:
        runCall(params, privilege, response, session);
        return;
    case Page::SaveFile:
        saveFile(request, response, params);
        return;
    case Page::ExportConfig:
        exportConfig(response, params, privilege);
        return;
    case Page::DownloadCsv:
        downloadCsv(response);
        return;
    case Page::ImportConfig:
        importConfig(request, response, params, privilege);
        return;
    case Page::LoadFile:
        loadFile(request, response, privilege);
        return;
    case Page::None:
        m_staticFiles->service(request, response);
        return;
    }
}

void MyHttpRequestHandler::runCall(const t_GetArray &params, int privilege, HttpResponse &response,
                                   HttpSession *session)
{
    // A request that names two calls would run only the one added last, perhaps a write that the
    // page never meant; it runs neither.
    if (RequestParams::conflicting(params, "func")) {
        answerJson(response, buildErrorJson(QStringLiteral("Parameters error")));
        return;
    }
    const QByteArray func = RequestParams::raw(params, "func");
    // A user who renames himself or sets his own password stays logged in in this session, and in
    // no other.
    SessionLogin login(session ? *session : HttpSession());
    const UserCredentials::Acting acting(session ? &login : nullptr);
    const QByteArray reply = m_calls.run(func, params, privilege);
    answerJson(response, reply);
}

void MyHttpRequestHandler::saveFile(HttpRequest &request, HttpResponse &response, const t_GetArray &params)
{
    if (!RequestParams::has(params, "filename") || !RequestParams::has(params, "fileContent")) {
        answerEmpty(response, 400, "Bad Request");
        return;
    }
    const QByteArray fileName = RequestParams::raw(params, "filename");
    if (!HttpResponse::isHeaderSafe(fileName)) {
        answerEmpty(response, 400, "Bad Request");
        return;
    }
    if (fileName.contains(".pdf")) {
        const QByteArray pdf = m_systemFun->htmlToPdf(RequestParams::text(params, "fileContent"));
        if (pdf.isEmpty()) {
            // An empty document would pass for a PDF that the browser cannot open.
            answerEmpty(response, 500, "Internal error");
            return;
        }
        response.setStatus(200, "OK");
        response.setHeader("Content-Disposition", "attachment; filename=" + quotedFileName(fileName));
        response.setHeader("Content-type", "application/pdf");
        response.write(pdf, true);
        return;
    }
    response.setStatus(200, "OK");
    response.setHeader("Content-Disposition", "attachment; filename=" + quotedFileName(fileName));
    if (fileName.contains(".csv")) {
        response.setHeader("Content-type", "text/csv");
    } else {
        const QByteArray type = request.getHeader("Content-type");
        if (!type.isEmpty())
            response.setHeader("Content-type", type);
    }
    if (RequestParams::has(params, "formToken")) {
        // The page learns from this cookie that its download has started; it never replaces the
        // session's own cookie.
        const QByteArray token = RequestParams::raw(params, "formToken");
        if (isCookieToken(token) && token != m_sessions->cookieName())
            response.setCookie(HttpCookie(token, "1", 0, "/"));
    }
    response.write(RequestParams::raw(params, "fileContent"), true);
}

void MyHttpRequestHandler::exportConfig(HttpResponse &response, const t_GetArray &params, int privilege)
{
    // The script and the backup hold password digests and the mail password.
    if (privilege != 255) {
        answerJson(response, CallTable::privilegeError());
        return;
    }
    // Read as 0, a number that is not read exactly ("1e0", past 2^32) would send the script
    // where the backup was asked for.
    qint64 withArchive = 0;
    if (!RequestParams::exactInteger(params, "withArchive", 0, &withArchive)) {
        answerEmpty(response, 400, "Bad Request");
        return;
    }
    if (!m_databaseMutex.tryLock(m_databaseWait)) {
        answerEmpty(response, 500, "Internal error");
        return;
    }
    if (withArchive == 0) {
        const QByteArray script = m_configManager->exportConfig();
        m_databaseMutex.unlock();
        response.setStatus(200, "OK");
        response.setHeader("Content-Disposition", "attachment; filename=Dalvoren_cfg.sql");
        response.setHeader("Content-type", "application/octet-stream");
        response.write(script, true);
        return;
    }

    // A snapshot, never the live file: the archive writer may be inserting meanwhile.
    QTemporaryDir folder;
    const QString snapshot = folder.filePath(QStringLiteral("db_backup.sqlite"));
    QString error;
    const bool taken = folder.isValid() && ConfigManager::backupSnapshot(snapshot, &error);
    m_databaseMutex.unlock();
    QFile file(snapshot);
    if (!taken || !file.open(QIODevice::ReadOnly)) {
        if (!error.isEmpty())
            qWarning("MyHttpRequestHandler: backup failed: %s", qPrintable(error));
        answerEmpty(response, 500, "Internal error");
        return;
    }
    response.setStatus(200, "OK");
    response.setHeader("Content-Disposition", "attachment; filename=db_backup.sqlite");
    response.setHeader("Content-type", "application/octet-stream");
    for (;;) {
        const QByteArray piece = file.read(StreamPiece);
        if (piece.isEmpty() || response.hasWriteFailed())
            break;
        response.writeStream(piece);
    }
    response.write(QByteArray(), true);
}

void MyHttpRequestHandler::downloadCsv(HttpResponse &response)
{
    bool begun = false;
    const auto begin = [&response, &begun] {
        if (begun)
            return;
        begun = true;
        response.setStatus(200, "OK");
        response.setHeader("Content-Disposition", "attachment; filename=data.csv");
        response.setHeader("Content-type", "application/octet-stream");
    };
    // The file is released before the reply ends: a next request on the connection, which may
    // come as soon as the end arrives, finds it gone.
    const bool sent = m_archiveManager->csvFile().download([&](const QByteArray &piece) {
        begin();
        response.writeStream(piece);
        return !response.hasWriteFailed();
    });
    if (!sent) {
        answerEmpty(response, 500, "Internal error");
        return;
    }
    begin();
    response.write(QByteArray(), true);
}

void MyHttpRequestHandler::importConfig(HttpRequest &request, HttpResponse &response, const t_GetArray &params,
                                        int privilege)
{
    if (privilege != 255) {
        answerJson(response, CallTable::privilegeError());
        return;
    }
    // Replacing the database under a running poller or a configuration call would lose one of
    // them, and polling cannot start until the replaced file is in place.
    bool imported = false;
    const QByteArray body = m_calls.changeConfig(
        [&] {
            imported = true;
            QTemporaryFile *upload = request.getUploadedFile("uploadedfile");
            return upload ? m_configManager->importUploadedFile(RequestParams::text(params, "uploadedfile"), upload)
                          : buildErrorJson(QStringLiteral("Invalid file"));
        },
        true, ConfigChange::Kind::Import);
    if (!imported) {
        answerJson(response, body);
        return;
    }
    response.setStatus(200, "OK");
    response.write(body, true);
}

void MyHttpRequestHandler::loadFile(HttpRequest &request, HttpResponse &response, int privilege)
{
    if (privilege != 255) {
        answerJson(response, CallTable::privilegeError());
        return;
    }
    QTemporaryFile *upload = request.getUploadedFile("uploadedfile");
    if (!upload) {
        answerEmpty(response, 400, "Bad Request");
        return;
    }
    response.setStatus(200, "OK");
    response.setHeader("Content-type", "text/plain");
    response.write(upload->readAll(), true);
}
