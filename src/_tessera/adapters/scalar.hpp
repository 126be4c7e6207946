// Adapters for single values that need no connection: AsIs, Boolean, Int, Float, Decimal.
#pragma once

#include <Python.h>

namespace tessera {

extern PyTypeObject AsIsType;
extern PyTypeObject BooleanType;
extern PyTypeObject IntType;
extern PyTypeObject FloatType;
extern PyTypeObject DecimalType;

int asis_type_ready();
int boolean_type_ready();
int int_type_ready();
int float_type_ready();
int decimal_type_ready();

}  // namespace tessera
