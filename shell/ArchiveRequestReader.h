#pragma once

#include "ArchiveRequest.h"
#include "RequestParams.h"

#include <QStringList>

// The archive calls' parameters read into their typed requests, where the call table dispatches.
// Each field is read by the one rule of RequestReader; a number of the grid beyond int, a list
// that is no array of ids and any field that cannot be read refuse with the list's error, and a
// report's grouping that is none of the given ones with the grouping's error (the first refusal
// counts).
class ArchiveRequestReader
{
public:
    static ArchiveRequest::Grid grid(const t_GetArray &params);
    static ArchiveRequest::Report report(const t_GetArray &params);
    static ArchiveRequest::Csv csv(const t_GetArray &params);
};
