#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// What decides whether a configuration staged in the scratch file may go live: one set of rules
// for a script (UploadedScript) and a database file (UploadedDatabase) alike, asked by both
// before the file is put in place.
//  - Its version is of the 0.1 line (the Settings row's archiveVersion).
//  - Its ids fit the program's columns, as its own writes keep them (StoredIds).
//  - With its login on, a user with full rights can log in (UsersManager::lockoutRefusal).
//  - Every reference of its configuration tables names a row that it holds (StoredReferences).
// A refusal says which rule failed and, where a row breaks it, the table, the column and the value.
class StagedConfiguration
{
public:
    // The version rule: empty when db's version is supported, else the refusal naming the version;
    // unreadable(the engine's text) when it cannot be read at all.
    static QByteArray versionRefusal(const QSqlDatabase &db,
                                     const std::function<QByteArray(const QString &)> &unreadable);
    // The rules of ids, logins and references on db, once the staged configuration is whole; kind
    // names the file in a refusal ("script", "database file"). Empty when it may go live.
    static QByteArray refusal(const QSqlDatabase &db, const QString &kind);
};
