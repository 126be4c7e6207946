// Python records to the rows of a binary COPY: the encoder behind extras.copy_records().
#pragma once

#include <Python.h>

namespace tessera {

// _copy_binary_rows(cursor, records, kinds, names, start, size): encodes records taken
// from the iterator `records` as binary COPY rows, one field per column of `kinds` (the
// column kinds tessera2._copy_records names), until about `size` bytes are made or the
// iterator ends. Returns (bytes, rows taken, ended). A value the column cannot take, or
// a record of the wrong length, raises DataError naming the row (counted from `start`)
// and the column (`names`). The module function's body.
PyObject* tess_copy_binary_rows(PyObject* self, PyObject* args);

}  // namespace tessera
