#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

#include <atomic>

// The in-memory copy of the Settings row. One global object, g_settings; its members are read
// from many threads without a lock, so they are atomic.
class SettingsManager : public QObject
{
    Q_OBJECT
public:
    explicit SettingsManager(QObject *parent = nullptr);

    // Reloads the members from the row; 5000, 10 and false when it cannot be read.
    void loadSettings();
    // "cfg_getSetting": the row as an object of texts.
    QByteArray getSetting();
    // What "cfg_saveSetting" stores, read and checked; refusal: the reply to a request that
    // could not be read.
    struct Saved
    {
        QByteArray refusal;
        int modbusPollInterval = 0;
        int modbusIterDelay = 0;
        int sessionEnabled = 0;
        int defaultAppState = 0;
    };
    // "cfg_saveSetting".
    QByteArray saveSetting(const Saved &saved);
    // Whether the stored sessionEnabled value turns the login on.
    static bool loginEnabled(const QVariant &sessionEnabled);

    std::atomic<int> modbusPollInterval{0};
    std::atomic<int> modbusIterDelay{0};
    std::atomic<bool> sessionEnabled{false};
    std::atomic<qint16> defaultAppState{0};
};

extern SettingsManager g_settings;
