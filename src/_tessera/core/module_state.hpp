// Process-wide state of the module frame, written once at initialisation.
#pragma once

#include <Python.h>

namespace tessera {

// The bytes b"NULL": how None is written into SQL everywhere. Never released.
extern PyObject* tess_null;

}  // namespace tessera
