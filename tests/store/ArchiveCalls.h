#pragma once

// The archive calls as the call table runs them: the parameters read, then the typed read.

#include "ArchiveManager.h"
#include "ArchiveRequestReader.h"

inline QByteArray gridOf(ArchiveManager &manager, const t_GetArray &p)
{
    return manager.grid(ArchiveRequestReader::grid(p));
}

inline QByteArray reportOf(ArchiveManager &manager, const t_GetArray &p)
{
    return manager.report(ArchiveRequestReader::report(p));
}

inline QByteArray csvOf(ArchiveManager &manager, const t_GetArray &p)
{
    return manager.csv(ArchiveRequestReader::csv(p));
}
