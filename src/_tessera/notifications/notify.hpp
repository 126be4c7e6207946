// Notify: one asynchronous notification, also usable as the pair (pid, channel).
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject NotifyType;

int notify_type_ready();

}  // namespace tessera
