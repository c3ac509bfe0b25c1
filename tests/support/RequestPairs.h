#pragma once

#include "RequestParams.h"

#include <QByteArrayList>

// A request's parameter map from "name=value" pairs, in order (a name may come twice).
inline t_GetArray requestPairs(const QByteArrayList &pairs)
{
    t_GetArray map;
    for (const QByteArray &pair : pairs) {
        const int eq = pair.indexOf('=');
        map.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return map;
}
