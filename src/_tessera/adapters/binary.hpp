// Binary: bytes-like values rendered as escaped bytea literals.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject BinaryType;

int binary_type_ready();

}  // namespace tessera
