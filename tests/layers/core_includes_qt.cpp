// Compiled as the core compiles (src/log, src/session, src/server), this file
// must not build: the core has no Qt include path, so no Qt type can enter
// it. The layer test builds it and expects the compiler to miss QObject.
#include "session/slots.h"

#include <QObject>

int core_includes_qt()
{
    return MAX_SESSIONS;
}
