// The date/time wrapper adapter and the DB-API date/time constructors.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace tessera {

// tessera2._tessera.datetime: wraps a date, time, datetime or timedelta with a type
// code saying which SQL literal it renders as. Readied at initialisation, not exported.
extern PyTypeObject DateTimeWrapperType;

// The type codes stored in the wrapper; every code above Timestamp renders an interval.
enum DateTimeCode : int {
  kTimeCode = 0,
  kDateCode = 1,
  kTimestampCode = 2,
  kIntervalCode = 3,
};

int datetime_wrapper_type_ready();

// The literal of a value of exactly date, time, datetime or timedelta: what the module's
// DateFromPy, TimeFromPy, TimestampFromPy or IntervalFromPy adapter gives. New reference.
Ref datetime_quote_exact(PyObject* value);

// The module functions (METH_VARARGS, positional only). Each returns a new reference to
// a wrapper, or nullptr with an exception set.
PyObject* tess_date(PyObject* self, PyObject* args);
PyObject* tess_time(PyObject* self, PyObject* args);
PyObject* tess_timestamp(PyObject* self, PyObject* args);
PyObject* tess_date_from_ticks(PyObject* self, PyObject* args);
PyObject* tess_time_from_ticks(PyObject* self, PyObject* args);
PyObject* tess_timestamp_from_ticks(PyObject* self, PyObject* args);
PyObject* tess_date_from_py(PyObject* self, PyObject* args);
PyObject* tess_time_from_py(PyObject* self, PyObject* args);
PyObject* tess_timestamp_from_py(PyObject* self, PyObject* args);
PyObject* tess_interval_from_py(PyObject* self, PyObject* args);

}  // namespace tessera
