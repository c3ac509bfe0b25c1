#pragma once

#include "ConnectionManager.h"

#include <QByteArray>
#include <QObject>

// The device test of the main program ("pingDevice"): asks one device for its slave id over a
// line of the test's own, made and released within the call, with the settings of the request.
class ModbusEngine : public QObject
{
    Q_OBJECT
public:
    // A time-out from the request is held to this range, so a test can never hold its HTTP
    // thread and the handler's Modbus lock for longer.
    static constexpr int MaxTimeoutMs = 60000;

    explicit ModbusEngine(QObject *parent = nullptr);
    ~ModbusEngine() override;

    // A test as the request gives it: the line of one kind, its time-out held to
    // 0..MaxTimeoutMs. refusal: the reply to a request that could not be read.
    struct Test
    {
        QByteArray refusal;
        bool serial = false;
        ConnectionManager::SerialConnectionCfg serialLine;
        ConnectionManager::TCPConnectionCfg tcpLine;
    };

    // The serial test or the TCP test.
    QByteArray pingDevice(const Test &test);
};
