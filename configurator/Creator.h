#pragma once

#include <QObject>
#include <QString>

class HttpListener;
class StaticFileController;
class TrayMenu;

namespace vexo {

class MyHttpRequestHandler;

// Builds Vexo's serving side from "config.ini" (static files, the request handler, the listener)
// and owns the three ends of the program: Quit, the restart through "Vexo_admin" and the hand-over
// to the installer "www/root/Vexo_setup"; a hand-over ends the program only once its launcher
// runs. Main thread only.
class Creator : public QObject
{
    Q_OBJECT
public:
    static constexpr int HandOverExitCode = 12;

    Creator(const QString &configPath, bool restarted, QObject *parent = nullptr);
    ~Creator() override;

    MyHttpRequestHandler *requestHandler() const { return m_requestHandler; }
    HttpListener *listener() const { return m_listener; }
    TrayMenu *trayMenu() const { return m_trayMenu; }

public slots:
    // Reached from the connection thread of the call, which waits for *started.
    void slotRestartAppAsAdmin(bool *started);
    void slotRunAutoUpdate(bool *started);
    void slotExitApp();

private:
    // Frees the port and starts the helper detached with "-r"; true once it runs, and the
    // program then ends. A helper that is not there, or that cannot run, leaves the program
    // serving on its port.
    bool handOver(const QString &helper);
    // After the call has its answer: ends the process at once.
    void endAfterHandOver();

    MyHttpRequestHandler *m_requestHandler = nullptr;
    HttpListener *m_listener = nullptr;
    TrayMenu *m_trayMenu = nullptr; // a widget, so not a child: deleted here
    bool m_handedOver = false;
};

} // namespace vexo
