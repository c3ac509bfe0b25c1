#pragma once

#include "RequestParams.h"
#include "Updates.h"

// The readers of the updater's calls, "check4Updates" and "startUpdating", for both programs:
// the value absent, or given twice with different values, is the updater's parameter error.
class UpdateRequestReader
{
public:
    // The question, passed on as it came.
    static Updates::Query query(const t_GetArray &params);
    // The list of modules, percent-encoded once more by the pages, read as an array literal.
    static Updates::Installation modules(const t_GetArray &params);
};
