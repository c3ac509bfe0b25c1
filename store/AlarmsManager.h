#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Reads and replaces the alarm definitions of the browser's alarm page. Evaluation is elsewhere;
// saved definitions take effect when polling starts next.
class AlarmsManager : public QObject
{
    Q_OBJECT
public:
    explicit AlarmsManager(QObject *parent = nullptr);

    // "cfg_getAlarmsCfg": every row of Alarms as the row-array listing.
    QByteArray getAlarmsCfg();
    // "cfg_saveAlarmsCfg": the array literal of the alarms; refusal: the reply to a request that
    // could not be read (two lists: which one the page meant is a guess).
    struct Saved
    {
        QByteArray refusal;
        QString cfg;
    };
    // "cfg_saveAlarmsCfg": replaces the whole table with the list. One transaction: a malformed
    // list, an empty "exp_on" or a failed insert keeps the old alarms.
    QByteArray saveAlarmsCfg(const Saved &saved);
};
