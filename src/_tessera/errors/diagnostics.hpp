// Diagnostics: a read-only view over the server's error fields held by an Error.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject DiagnosticsType;

int diagnostics_type_ready();

}  // namespace tessera
