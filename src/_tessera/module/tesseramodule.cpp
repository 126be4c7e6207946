// Module initialisation and _connect(), the entry through which every connection opens.
#include <Python.h>
#include <libpq-fe.h>
#include <pg_config.h>

#include <cstdlib>

#include "adapters/binary.hpp"
#include "adapters/datetime_adapter.hpp"
#include "adapters/isqlquote.hpp"
#include "adapters/list.hpp"
#include "adapters/microprotocols.hpp"
#include "adapters/quoted_string.hpp"
#include "adapters/scalar.hpp"
#include "connection/connection.hpp"
#include "connection/connection_info.hpp"
#include "connection/encoding.hpp"
#include "core/boundary.hpp"
#include "core/datetime_capi.hpp"
#include "core/module_state.hpp"
#include "core/ref.hpp"
#include "core/trace.hpp"
#include "cursor/column.hpp"
#include "cursor/copy_records.hpp"
#include "cursor/cursor.hpp"
#include "cursor_type/cursor_type.hpp"
#include "errors/diagnostics.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "errors/sqlstate.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/cancel_request.hpp"
#include "execution/wait_callback.hpp"
#include "lobject/lobject.hpp"
#include "module/functions.hpp"
#include "notifications/notify.hpp"
#include "notifications/xid.hpp"
#include "replication/pgoutput_decoder.hpp"
#include "replication/replication_connection.hpp"
#include "replication/replication_cursor.hpp"
#include "replication/replication_message.hpp"
#include "session/connection_type.hpp"
#include "typecast/chunk.hpp"
#include "typecast/typecast.hpp"
#include "typecast/typecast_functions.hpp"

namespace tessera {

namespace {

// Builds the _tessera extension module and holds the call that opens connections. Python enters at
// PyInit__tessera, and module_init then readies the types, creates the module from module_def,
// fills in constants and exported types, and runs the subsystem initialisers one after another.
// Each step that can fail ends the import at once by returning null. The type objects, the trace
// flag, tess_null and the typecast cursor hook are process-wide, so they outlast a failed import.
// tess_connect is reached later, through the method table, and leaves the opening itself to the
// factory it calls.
constexpr const char module_doc[] = "tessera2 PostgreSQL driver";

// Calls the factory and returns its result as it is, errors included. The result is not checked to
// be a connection.
PyObject* tess_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  // async has been a reserved word since Python 3.7, so a caller cannot write it as a plain
  // keyword argument; async_ is the spelling that still works, and async stays reachable by
  // position or through **kwargs.
  static const char* kwlist[] = {"dsn", "connection_factory", "async", "async_", nullptr};
  const char* dsn = nullptr;
  PyObject* factory = nullptr;
  int async = 0, async_ = 0;
  // The s format refuses None and a string with an embedded NUL, so the dsn cannot be cut short
  // here. Both dsn and factory are borrowed from the arguments and need no release.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|Oii", const_cast<char**>(kwlist), &dsn,
                                   &factory, &async, &async_)) {
    return nullptr;
  }
  // A non-zero async_ wins over async: async=1 with async_=0 stays 1, while async=0 with async_=2
  // gives 2.
  if (async_) async = async_;
  // None counts as no factory, so callers can pass an optional value straight through.
  if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&ConnectionType);

  // The string may hold a password: only the connection's stored form is ever traced.
  TESS_TRACE_AS("tess_connect", "async = %d", async);
  // The flag is passed only when it is set, so a factory that accepts nothing but a dsn still
  // works for synchronous connections.
  if (async) return PyObject_CallFunction(factory, "si", dsn, async);
  return PyObject_CallFunction(factory, "s", dsn);
}

// In each docstring Python takes the part before the -- line as the signature for inspect and
// shows the rest as __doc__, so that separator and the blank line after it must stay intact. The
// flags must match what the function expects: one that reads kwargs needs METH_KEYWORDS. The null
// entry ends the table.
PyMethodDef module_methods[] = {
    {"_connect", TESS_METH(tess_connect), METH_VARARGS | METH_KEYWORDS,
     "_connect($module, dsn, connection_factory=None, *, async_=0)\n--\n\n"
     "_connect(dsn, [connection_factory], [async]) -- New database connection.\n\n"},
    {"parse_dsn", TESS_METH(tess_parse_dsn), METH_VARARGS | METH_KEYWORDS,
     "parse_dsn($module, dsn)\n--\n\n"
     "parse_dsn(dsn) -> dict -- parse a connection string into parameters"},
    {"conninfo_keywords", TESS_METH(tess_conninfo_keywords), METH_NOARGS,
     "conninfo_keywords($module, /)\n--\n\n"
     "conninfo_keywords() -> frozenset -- the connection parameter names libpq knows"},
    {"quote_ident", TESS_METH(tess_quote_ident), METH_VARARGS | METH_KEYWORDS,
     "quote_ident($module, ident, scope)\n--\n\n"
     "quote_ident(str, conn_or_curs) -> str -- wrapper around PQescapeIdentifier\n\n"
     ":Parameters:\n"
     "  * `str`: A bytes or unicode object\n"
     "  * `conn_or_curs`: A connection or cursor, required"},
    {"adapt", TESS_METH(tess_microprotocols_adapt), METH_VARARGS,
     "adapt($module, obj, protocol=None, alternate=None, /)\n--\n\n"
     "adapt(obj, protocol, alternate) -> object -- adapt obj to given protocol"},
    {"register_type", TESS_METH(tess_register_type), METH_VARARGS, register_type_doc},
    {"new_type", TESS_METH(tess_new_type), METH_VARARGS | METH_KEYWORDS, new_type_doc},
    {"new_array_type", TESS_METH(tess_new_array_type), METH_VARARGS | METH_KEYWORDS,
     new_array_type_doc},
    {"_new_json_type", TESS_METH(tess_new_json_type), METH_VARARGS, new_json_type_doc},
    {"_copy_binary_rows", TESS_METH(tess_copy_binary_rows), METH_VARARGS,
     "_copy_binary_rows($module, cursor, records, kinds, names, start, size, /)\n--\n\n"
     "Encode records as binary COPY rows: (bytes, rows taken, ended)."},
    {"libpq_version", TESS_METH(tess_libpq_version), METH_NOARGS,
     "libpq_version($module, /)\n--\n\n"
     "Query actual libpq version loaded."},
    {"Date", TESS_METH(tess_date), METH_VARARGS,
     "Date($module, year, month, day, /)\n--\n\n"
     "Date(year, month, day) -> new date"},
    {"Time", TESS_METH(tess_time), METH_VARARGS,
     "Time($module, hour, minute, second, tzinfo=None, /)\n--\n\n"
     "Time(hour, minutes, seconds, tzinfo=None) -> new time"},
    {"Timestamp", TESS_METH(tess_timestamp), METH_VARARGS,
     "Timestamp($module, year, month, day, hour=0, minute=0, second=0.0, tzinfo=None, /)\n--\n\n"
     "Timestamp(year, month, day, hour, minutes, seconds, tzinfo=None) -> new timestamp"},
    {"DateFromTicks", TESS_METH(tess_date_from_ticks), METH_VARARGS,
     "DateFromTicks($module, ticks, /)\n--\n\n"
     "DateFromTicks(ticks) -> new date\n\n"
     "ticks is the number of seconds since the epoch, as in the standard time module."},
    {"TimeFromTicks", TESS_METH(tess_time_from_ticks), METH_VARARGS,
     "TimeFromTicks($module, ticks, /)\n--\n\n"
     "TimeFromTicks(ticks) -> new time\n\n"
     "ticks is the number of seconds since the epoch, as in the standard time module."},
    {"TimestampFromTicks", TESS_METH(tess_timestamp_from_ticks), METH_VARARGS,
     "TimestampFromTicks($module, ticks, /)\n--\n\n"
     "TimestampFromTicks(ticks) -> new timestamp\n\n"
     "ticks is the number of seconds since the epoch, as in the standard time module."},
    {"DateFromPy", TESS_METH(tess_date_from_py), METH_VARARGS,
     "DateFromPy($module, date, /)\n--\n\n"
     "DateFromPy(datetime.date) -> new wrapper"},
    {"TimeFromPy", TESS_METH(tess_time_from_py), METH_VARARGS,
     "TimeFromPy($module, time, /)\n--\n\n"
     "TimeFromPy(datetime.time) -> new wrapper"},
    {"TimestampFromPy", TESS_METH(tess_timestamp_from_py), METH_VARARGS,
     "TimestampFromPy($module, datetime, /)\n--\n\n"
     "TimestampFromPy(datetime.datetime) -> new wrapper"},
    {"IntervalFromPy", TESS_METH(tess_interval_from_py), METH_VARARGS,
     "IntervalFromPy($module, timedelta, /)\n--\n\n"
     "IntervalFromPy(datetime.timedelta) -> new wrapper"},
    {"set_wait_callback", TESS_METH(tess_set_wait_callback), METH_O, tess_set_wait_callback_doc},
    {"get_wait_callback", TESS_METH(tess_get_wait_callback), METH_NOARGS,
     tess_get_wait_callback_doc},
    {"encrypt_password", TESS_METH(tess_encrypt_password), METH_VARARGS | METH_KEYWORDS,
     "encrypt_password($module, password, user, scope=None, algorithm=None)\n--\n\n"
     "encrypt_password(password, user, [scope], [algorithm]) -- Prepares the encrypted form of "
     "a PostgreSQL password.\n\n"},
    {nullptr},
};

// A size of -1 also tells Python that the module does not support sub-interpreters, as they would
// share this state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessera",
    nullptr,  // __doc__ is set as an attribute below
    -1,       // single-phase: all state is process-wide
    module_methods,
};

// One row of the export table: the attribute name on the module, the static type object, and the
// function that completes that type. A negative result from ready means failure.
struct ExportedType {
  const char* name;
  PyTypeObject* type;
  int (*ready)();
};

// Readied and exported under their short names, in this order.
const ExportedType exported_types[] = {
    {"connection", &ConnectionType, connection_type_ready},
    {"cursor", &CursorType, cursor_type_ready},
    {"ReplicationConnection", &ReplicationConnectionType, replication_connection_type_ready},
    {"ReplicationCursor", &ReplicationCursorType, replication_cursor_type_ready},
    {"ReplicationMessage", &ReplicationMessageType, replication_message_type_ready},
    {"PgoutputDecoder", &PgoutputDecoderType, pgoutput_decoder_type_ready},
    {"ISQLQuote", &ISQLQuoteType, isqlquote_type_ready},
    {"Column", &ColumnType, column_type_ready},
    {"Notify", &NotifyType, notify_type_ready},
    {"Xid", &XidType, xid_type_ready},
    {"ConnectionInfo", &ConnectionInfoType, connection_info_type_ready},
    {"Diagnostics", &DiagnosticsType, diagnostics_type_ready},
    {"AsIs", &AsIsType, asis_type_ready},
    {"Binary", &BinaryType, binary_type_ready},
    {"Boolean", &BooleanType, boolean_type_ready},
    {"Decimal", &DecimalType, decimal_type_ready},
    {"Int", &IntType, int_type_ready},
    {"Float", &FloatType, float_type_ready},
    {"List", &ListType, list_type_ready},
    {"QuotedString", &QuotedStringType, quoted_string_type_ready},
    {"lobject", &LobjectType, lobject_type_ready},
};

// Returns 0, or -1 with a Python error set. PyModule_AddObjectRef takes a reference of its own, so
// the two Refs can drop theirs on return.
int add_constants(PyObject* m) {
  // The literals are joined by the compiler, so TESSERA_VERSION has to be a string literal.
  Ref version = Ref::steal(PyUnicode_FromString(TESSERA_VERSION " (dt dec pq3 ext lo64)"));
  Ref doc = Ref::steal(PyUnicode_FromString(module_doc));
  if (!version || !doc) return -1;
  // The chain stops at the first failure, which keeps that error as the one reported.
  // PG_VERSION_NUM is fixed when the driver is built, 160002 for PostgreSQL 16.2 for instance; the
  // libpq loaded at run time can differ, and libpq_version() is there to report that one.
  if (PyModule_AddObjectRef(m, "__version__", version.get()) < 0 ||
      PyModule_AddObjectRef(m, "__doc__", doc.get()) < 0 ||
      PyModule_AddIntConstant(m, "__libpq_version__", PG_VERSION_NUM) < 0 ||
      PyModule_AddStringConstant(m, "apilevel", "2.0") < 0 ||
      PyModule_AddIntConstant(m, "threadsafety", 2) < 0 ||
      PyModule_AddStringConstant(m, "paramstyle", "pyformat") < 0 ||
      PyModule_AddIntConstant(m, "REPLICATION_PHYSICAL", REPLICATION_PHYSICAL) < 0 ||
      PyModule_AddIntConstant(m, "REPLICATION_LOGICAL", REPLICATION_LOGICAL) < 0) {
    return -1;
  }
  return 0;
}

// Returns a new reference to the finished module, or null with a Python error set. On an early
// return the Ref drops the half-filled module.
PyObject* module_init() {
  // Only the presence of the variable counts, so TESSERA_DEBUG=0 turns tracing on too. It is read
  // first so that the traces below are already covered.
  if (std::getenv("TESSERA_DEBUG")) trace_enabled = true;
  TESS_TRACE_AS("tesseramodule", "initializing tessera %s", TESSERA_VERSION);

  // The interpreter's ssl module initialises the crypto library: libpq must not again.
  if (Ref ssl = Ref::steal(PyImport_ImportModule("ssl"))) {
    // The arguments are do_ssl and do_crypto: libpq still sets up libssl but leaves libcrypto
    // alone. The call only has effect if it precedes the first connection, hence its place at
    // import.
    PQinitOpenSSL(1, 0);
  } else {
    // Without a usable ssl module libpq keeps its default of initialising both libraries. The
    // import error must be cleared, since returning a module with an error still set makes Python
    // raise SystemError.
    PyErr_Clear();
  }

  TESS_TRACE_AS("tesseramodule", "initializing types");
  // These types are not in exported_types, so the loop below does not reach them and they are
  // readied by hand.
  if (typecast_type_ready() < 0 || chunk_type_ready() < 0 || cancel_request_type_ready() < 0) {
    return nullptr;
  }
  if (error_type_ready() < 0) return nullptr;

  // Kept for the life of the process. The first test reuses the object if initialisation runs
  // again, instead of leaking the earlier one.
  if (!tess_null && !(tess_null = PyBytes_FromString("NULL"))) return nullptr;

  // The Ref owns the module until release() at the end, so the error returns need no cleanup of
  // their own.
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (add_constants(module.get()) < 0) return nullptr;

  // Each type is readied before it is added, so no unfinished type becomes visible on the module.
  // The types are static objects; the reference added here belongs to the module.
  for (const ExportedType& t : exported_types) {
    TESS_TRACE_AS("tesseramodule", "    ready %s", t.name);
    if (t.ready() < 0) return nullptr;
    if (PyModule_AddObjectRef(module.get(), t.name, reinterpret_cast<PyObject*>(t.type)) < 0) {
      return nullptr;
    }
  }

  TESS_TRACE_AS("tesseramodule", "importing datetime");
  // The reference is dropped at once, because sys.modules keeps datetime loaded. Importing it
  // first makes a failure surface as the ordinary import error.
  if (Ref dt = Ref::steal(PyImport_ImportModule("datetime")); !dt) return nullptr;
  if (tess_datetime_import() < 0) return nullptr;
  if (datetime_wrapper_type_ready() < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "initializing encodings");
  if (encodings_init(module.get()) < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "initializing typecasters");
  // Typecasting, below the cursors, tells a cursor from other objects through this.
  typecast_cursor_context = curs_cast_context_of;
  if (typecast_registry_init(module.get()) < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "initializing adapters");
  if (tess_adapters_init(module.get()) < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "initializing exceptions");
  if (exc::tess_errors_init(module.get()) < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "initializing sqlstate exceptions");
  if (sqlstate_errors_init(module.get()) < 0) return nullptr;

  if (blocking_wait_init() < 0) return nullptr;

  TESS_TRACE_AS("tesseramodule", "module initialization complete");
  // Ownership passes to the interpreter; returning get() instead would let the Ref free the module
  // on the way out.
  return module.release();
}

}  // namespace

}  // namespace tessera

// The import system looks this symbol up by name: PyInit_ followed by the module name _tessera,
// hence the double underscore.
PyMODINIT_FUNC PyInit__tessera() { return tessera::module_init(); }
