#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>

// The configuration calls of devices with their read blocks and parameters, and of views.
// Every call runs on this thread's database connection and returns the reply body; values from
// the request are bound, lists are read as literals, never run as script.
class DeviceManager : public QObject
{
    Q_OBJECT
public:
    // Creates the Devices table when the open database lacks it.
    explicit DeviceManager(QObject *parent = nullptr);
    ~DeviceManager() override;

    // A device as the add and edit calls give it; refusal: the reply to a request that could not
    // be read. The lists are the literal texts of the read blocks and the parameters.
    struct Device
    {
        QByteArray refusal;
        int id = 0;
        // name, type, ModbusId, ModbusReadFunction, MqttTopic, MqttFormat, MqttMapping,
        // connectionType, idOfConnection: in the order of the statements.
        QVariantList leading;
        int isActive = 0;
        int parametersChanged = 0;
        QString readIterations;
        QString parameters;
    };
    // A view as its calls name it.
    struct View
    {
        QByteArray refusal;
        qlonglong id = 0;
        QString name;
        int width = 0;
        int height = 0;
        QString widgets;
    };
    // "updateViewsTimes": the JSON object of view ids and their times.
    struct ViewsTimes
    {
        QByteArray refusal;
        QByteArray times;
    };

    // "cfg_getDevCfg": {"devices":[...],"parameters":[...]}, every value a string, no MqttMapping.
    QByteArray getDevCfg();
    // "cfg_addNewDevice": the device, its read blocks and parameters in one transaction.
    QByteArray addNewDevice(const Device &device);
    // "cfg_editDevice": replaces the read blocks; with parametersChanged, matches the parameters
    // by register address (kept ids keep their archive rows) and deletes the unlisted ones.
    QByteArray editDevice(const Device &device);
    // "cfg_removeDevice": the cascades remove read blocks, parameters and their archive rows.
    QByteArray removeDevice(const Device &device);

    // "cfg_getViewsCfg": [{"id":..,"name":"..","width":..,"height":..,"showTime":..,"widgetsCfg":..},...]
    QByteArray getViewsCfg();
    // "cfg_addNewView": {"success":true,"newViewId": N}
    QByteArray addNewView(const View &view);
    QByteArray editView(const View &view);
    QByteArray removeView(const View &view);
    // "cfg_viewNameExists": {"exists":true} or {"exists":false}, case-sensitive.
    QByteArray viewNameExists(const View &view);
    // "updateViewsTimes": the bare text "true" when every key and value was a decimal integer and
    // the update ran, else "false".
    QByteArray updateViewsTimes(const ViewsTimes &request);

    bool createDevicesTable();
    bool createTablesIfMissing();
};
