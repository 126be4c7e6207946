// Diagnostics type: every field of the error report, read from the Error's result.
#include "errors/diagnostics.hpp"

#include <libpq-fe.h>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"
#include "errors/error_type.hpp"

namespace tessera {

// Exposes the details of a database error as read-only Python attributes. An instance holds
// nothing but a reference to its Error, stored by diag_init. Reading an attribute runs
// diag_get_field, which fetches the field from the Error's libpq result at that moment and decodes
// it with the Error's decoder. The table diag_getsets pairs attribute names with libpq codes. The
// type object starts with just its header, so diagnostics_type_ready must succeed before the type
// is used.
PyTypeObject DiagnosticsType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct DiagnosticsObject {
  PyObject_HEAD
  Ref err;  // the Error described; empty only before initialisation
};

DiagnosticsObject* as_diag(PyObject* o) { return reinterpret_cast<DiagnosticsObject*>(o); }

using DiagnosticsFields = OwnedFields<DiagnosticsObject, &DiagnosticsObject::err>;

// Runs again if Python code calls __init__ a second time: a valid argument then replaces the held
// Error, a rejected one leaves it untouched.
int diag_init(PyObject* self, PyObject* args, PyObject*) {
  PyObject* err;
  if (!PyArg_ParseTuple(args, "O", &err)) return -1;
  // diag_get_field casts err to ErrorObject without checking, so nothing but an Error may be
  // stored.
  if (!is_error(err)) {
    PyErr_SetString(PyExc_TypeError, "The argument must be a tessera2.Error");
    return -1;
  }
  // PyArg_ParseTuple lends its reference; the object needs its own to outlive the call.
  as_diag(self)->err = Ref::borrow(err);
  return 0;
}

// One getter for all fields; the closure carries the libpq field code.
PyObject* diag_get_field(PyObject* self, void* closure) {
  PyObject* err = as_diag(self)->err.get();
  // An instance made by __new__ without __init__ gets here with no Error.
  if (!err) Py_RETURN_NONE;
  auto* e = reinterpret_cast<ErrorObject*>(err);
  if (!e->pgres) Py_RETURN_NONE;
  // The closure is a small integer stored in a pointer, never dereferenced: for sqlstate,
  // PG_DIAG_SQLSTATE is 'C', so 67 comes back.
  const int code = static_cast<int>(reinterpret_cast<intptr_t>(closure));
  const char* value = PQresultErrorField(e->pgres.get(), code);
  // libpq returns null for a field the report lacks, such as constraint_name on a syntax error.
  if (!value) Py_RETURN_NONE;
  // The text belongs to the result, so it is turned into a Python object rather than handed out.
  return tess_text_from_chars_safe(value, -1, e->decoder.get()).release();
}

// The formatter mangles macros that expand to a brace list.
// clang-format off
#define TESS_DIAG_FIELD(name, code) \
  { name, TESS_GET(diag_get_field), nullptr, "The " name " field of the server's error report, or None.", \
    reinterpret_cast<void*>(static_cast<intptr_t>(code)) }
// clang-format on

PyGetSetDef diag_getsets[] = {
    TESS_DIAG_FIELD("severity", PG_DIAG_SEVERITY),
    TESS_DIAG_FIELD("severity_nonlocalized", PG_DIAG_SEVERITY_NONLOCALIZED),
    TESS_DIAG_FIELD("sqlstate", PG_DIAG_SQLSTATE),
    TESS_DIAG_FIELD("message_primary", PG_DIAG_MESSAGE_PRIMARY),
    TESS_DIAG_FIELD("message_detail", PG_DIAG_MESSAGE_DETAIL),
    TESS_DIAG_FIELD("message_hint", PG_DIAG_MESSAGE_HINT),
    TESS_DIAG_FIELD("statement_position", PG_DIAG_STATEMENT_POSITION),
    TESS_DIAG_FIELD("internal_position", PG_DIAG_INTERNAL_POSITION),
    TESS_DIAG_FIELD("internal_query", PG_DIAG_INTERNAL_QUERY),
    TESS_DIAG_FIELD("context", PG_DIAG_CONTEXT),
    TESS_DIAG_FIELD("schema_name", PG_DIAG_SCHEMA_NAME),
    TESS_DIAG_FIELD("table_name", PG_DIAG_TABLE_NAME),
    TESS_DIAG_FIELD("column_name", PG_DIAG_COLUMN_NAME),
    TESS_DIAG_FIELD("datatype_name", PG_DIAG_DATATYPE_NAME),
    TESS_DIAG_FIELD("constraint_name", PG_DIAG_CONSTRAINT_NAME),
    TESS_DIAG_FIELD("source_file", PG_DIAG_SOURCE_FILE),
    TESS_DIAG_FIELD("source_line", PG_DIAG_SOURCE_LINE),
    TESS_DIAG_FIELD("source_function", PG_DIAG_SOURCE_FUNCTION),
    {nullptr},
};

#undef TESS_DIAG_FIELD

// CPython takes the part before "--" as the signature and shows the rest as __doc__.
constexpr const char diag_doc[] =
    "Diagnostics(err, /)\n--\n\n"
    "Details from a database error report.\n\n"
    "The object is returned by the `~tessera2.Error.diag` attribute of the\n"
    "`!Error` object.\n"
    "All the information available from the :c:func:`PQresultErrorField()`\n"
    "function are exposed as attributes by the object, e.g. the\n"
    "`!severity` attribute returns the `!PG_DIAG_SEVERITY` code. "
    "Please refer to the `PostgreSQL documentation`__ for the meaning of all\n"
    "the attributes.\n\n"
    ".. __: https://www.postgresql.org/docs/current/static/\n"
    "   libpq-exec.html#LIBPQ-PQRESULTERRORFIELD\n";

}  // namespace

int diagnostics_type_ready() {
  PyTypeObject& t = DiagnosticsType;
  t.tp_init = TESS_SLOT(diag_init);
  // Py_TPFLAGS_BASETYPE lets Python code subclass the type.
  return ready_type<DiagnosticsFields>(t, {.name = "tessera2.extensions.Diagnostics",
                                           .doc = diag_doc,
                                           .flags = Py_TPFLAGS_BASETYPE,
                                           .getset = diag_getsets});
}

}  // namespace tessera
