// ConnectionInfo: a read-only view of libpq's status functions for one connection.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject ConnectionInfoType;

int connection_info_type_ready();

}  // namespace tessera
