// The ConnectionInfo type: every attribute asks libpq afresh.
#include "connection/connection_info.hpp"

#include <cstdlib>

#include "connection/connection.hpp"
#include "connection/connection_methods.hpp"
#include "connection/encoding.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Gives Python a read-only view of one connection. The constructor checks and stores the
// connection; a getter then goes from the view to the connection record, takes its current libpq
// handle, and turns libpq's answer into a Python object. Text passes through the connection's own
// conversion helper, while numbers and flags are converted directly. No answer is kept in the
// view, so two reads can differ, and reading after a close gives libpq's answers for a null handle
// instead of a saved value.
PyTypeObject ConnectionInfoType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// The view keeps the connection and not its PGconn: closing finishes the handle and nulls the
// record's pgconn, so a handle saved here would be left dangling.
struct ConnectionInfoObject {
  PyObject_HEAD
  Ref conn;  // the connection described, kept alive by the view
};

using ConnectionInfoFields = OwnedFields<ConnectionInfoObject, &ConnectionInfoObject::conn>;

// The cast is unchecked and relies on info_init() having stored nothing but a connection.
ConnectionObject* info_conn(PyObject* self) {
  return reinterpret_cast<ConnectionObject*>(
      reinterpret_cast<ConnectionInfoObject*>(self)->conn.get());
}

// libpq handle of the connection; null once closed. libpq answers for a null handle
// too (status bad, transaction status unknown, socket -1), which is what is shown.
PGconn* info_pgconn(PyObject* self) { return info_conn(self)->pgconn; }

// The value stays libpq's property and is not freed here; the caller gets a separate Python
// object.
PyObject* text_or_none(PyObject* self, const char* value) {
  return conn_text_from_chars(info_conn(self), value).release();
}

// For answers where libpq uses an empty string to mean that there is nothing to tell:
// PQerrorMessage() returns "" and not null when no error is pending.
PyObject* nonempty_text_or_none(PyObject* self, const char* value) {
  if (!value || !*value) Py_RETURN_NONE;
  return text_or_none(self, value);
}

int info_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"conn", nullptr};
  PyObject* conn;
  // The cast only satisfies the API's older signature; the parser does not write to the keyword
  // list.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &conn)) {
    return -1;
  }
  // Checked by hand, not with the O! format, to give this message; subclasses of the connection
  // type pass. The view's conn is set only after the check, so a refused argument leaves it as it
  // was.
  if (!is_connection(conn)) {
    PyErr_SetString(PyExc_TypeError, "The argument must be a tessera2 connection");
    return -1;
  }
  reinterpret_cast<ConnectionInfoObject*>(self)->conn = Ref::borrow(conn);
  return 0;
}

PyObject* info_dbname(PyObject* self, void*) { return text_or_none(self, PQdb(info_pgconn(self))); }
PyObject* info_user(PyObject* self, void*) { return text_or_none(self, PQuser(info_pgconn(self))); }
// This is the password in clear, unlike the record's dsn field, where it is hidden.
PyObject* info_password(PyObject* self, void*) {
  return text_or_none(self, PQpass(info_pgconn(self)));
}
// For a Unix-domain socket libpq answers with the socket directory, such as /tmp, and not with a
// host name.
PyObject* info_host(PyObject* self, void*) { return text_or_none(self, PQhost(info_pgconn(self))); }
PyObject* info_options(PyObject* self, void*) {
  return text_or_none(self, PQoptions(info_pgconn(self)));
}

PyObject* info_port(PyObject* self, void*) {
  const char* port = PQport(info_pgconn(self));
  // libpq gives the port as text, null for a null handle. An empty text must be caught too, since
  // the conversion below would raise ValueError for it.
  if (!port || !*port) Py_RETURN_NONE;
  // Converts "5432" to 5432. With no end pointer passed, the whole text has to be a decimal
  // number, otherwise ValueError is raised.
  return PyLong_FromString(port, nullptr, 10);
}

// Leaves the lookup to conn_dsn_parameters(), which takes the record and not the libpq handle. An
// empty Ref is released as null, which tells Python that an exception is set.
PyObject* info_dsn_parameters(PyObject* self, void*) {
  return conn_dsn_parameters(info_conn(self)).release();
}

// This is libpq's ConnStatusType and not the record's own status field: 0 (CONNECTION_OK) is the
// healthy value, so it tests false in Python, and a closed connection gives 1 (CONNECTION_BAD).
PyObject* info_status(PyObject* self, void*) {
  return PyLong_FromLong(PQstatus(info_pgconn(self)));
}
// libpq tracks this state locally, so reading it sends nothing to the server. An idle session
// gives 0, an open transaction block 2, a failed one 3, and a closed connection 4 (unknown).
PyObject* info_transaction_status(PyObject* self, void*) {
  return PyLong_FromLong(PQtransactionStatus(info_pgconn(self)));
}
// Asked of libpq and not taken from the record's field of the same name; a closed connection gives
// 0.
PyObject* info_protocol_version(PyObject* self, void*) {
  return PyLong_FromLong(PQprotocolVersion(info_pgconn(self)));
}
// As with the protocol version, the record's own copy is not used, and a closed connection gives
// 0.
PyObject* info_server_version(PyObject* self, void*) {
  return PyLong_FromLong(PQserverVersion(info_pgconn(self)));
}
// After a close this is not None: for a null handle libpq returns a text saying that the
// connection pointer is null.
PyObject* info_error_message(PyObject* self, void*) {
  return nonempty_text_or_none(self, PQerrorMessage(info_pgconn(self)));
}
// The descriptor still belongs to libpq: callers may wait on it but must not close it. It is -1
// when there is no open connection.
PyObject* info_socket(PyObject* self, void*) {
  return PyLong_FromLong(PQsocket(info_pgconn(self)));
}
// The process runs on the server's host, so the number means nothing to local process calls when
// the server is remote. A closed connection gives 0.
PyObject* info_backend_pid(PyObject* self, void*) {
  return PyLong_FromLong(PQbackendPID(info_pgconn(self)));
}
// libpq answers 0 for a null handle, so this flag and the two below read False after a close and
// raise nothing.
PyObject* info_used_password(PyObject* self, void*) {
  return PyBool_FromLong(PQconnectionUsedPassword(info_pgconn(self)));
}
PyObject* info_needs_password(PyObject* self, void*) {
  return PyBool_FromLong(PQconnectionNeedsPassword(info_pgconn(self)));
}
PyObject* info_ssl_in_use(PyObject* self, void*) {
  return PyBool_FromLong(PQsslInUse(info_pgconn(self)));
}

PyObject* info_ssl_attribute_names(PyObject* self, void*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  const char* const* names = PQsslAttributeNames(info_pgconn(self));
  // The array ends with a null entry and belongs to libpq, so it is walked and not freed; a null
  // array gives an empty list.
  for (; names && *names; ++names) {
    Ref name = conn_text_from_chars(info_conn(self), *names);
    // The append takes its own reference, so name can drop its reference each round. On failure
    // the partly filled list is released by its Ref on return.
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* info_ssl_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"name", nullptr};
  const char* name;
  // The s format takes a str without embedded NULs and lends its UTF-8 text, which stays valid
  // while args holds the str.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kwlist), &name)) {
    return nullptr;
  }
  return text_or_none(self, PQsslAttribute(info_pgconn(self), name));
}

// Reads the values libpq has saved from the server's parameter reports, so no query is sent.
// Settings that the server does not report, such as work_mem, are unknown here even though SHOW
// would display them.
PyObject* info_parameter_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"name", nullptr};
  const char* name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kwlist), &name)) {
    return nullptr;
  }
  return text_or_none(self, PQparameterStatus(info_pgconn(self), name));
}

// Built by joining adjacent string literals at compile time, so both arguments must be literals
// and not variables.
#define TESS_INFO_DOC(text, fn)               \
  text "\n\n.. seealso:: libpq docs for `" fn \
       "()`__ for details.\n"                 \
       ".. __: https://www.postgresql.org/docs/current/libpq-status.html#LIBPQ-" fn

// The null setters make these attributes read-only: assigning to one raises AttributeError.
PyGetSetDef info_getsets[] = {
    {"dbname", TESS_GET(info_dbname), nullptr,
     TESS_INFO_DOC("The database name of the connection.\n\n:type: `!str`", "PQdb"), nullptr},
    {"user", TESS_GET(info_user), nullptr,
     TESS_INFO_DOC("The user name of the connection.\n\n:type: `!str`", "PQuser"), nullptr},
    {"password", TESS_GET(info_password), nullptr,
     TESS_INFO_DOC("The password of the connection.\n\n:type: `!str`", "PQpass"), nullptr},
    {"host", TESS_GET(info_host), nullptr,
     TESS_INFO_DOC("The server host name of the connection.\n\n:type: `!str`", "PQhost"), nullptr},
    {"port", TESS_GET(info_port), nullptr,
     TESS_INFO_DOC("The port of the connection.\n\n:type: `!int`", "PQport"), nullptr},
    {"options", TESS_GET(info_options), nullptr,
     TESS_INFO_DOC("The command-line options passed in the connection request.\n\n:type: `!str`",
                   "PQoptions"),
     nullptr},
    {"dsn_parameters", TESS_GET(info_dsn_parameters), nullptr,
     TESS_INFO_DOC("The effective connection parameters.\n\n:type: `!dict`\n\n"
                   "The results include values which weren't explicitly set by the connection "
                   "string, such as defaults, environment variables, etc.\n"
                   "The *password* parameter is removed from the results.",
                   "PQconninfo"),
     nullptr},
    {"status", TESS_GET(info_status), nullptr,
     TESS_INFO_DOC("The status of the connection.\n\n:type: `!int`", "PQstatus"), nullptr},
    {"transaction_status", TESS_GET(info_transaction_status), nullptr,
     TESS_INFO_DOC("The current in-transaction status of the connection.\n\n"
                   "Symbolic constants for the values are defined in the module\n"
                   "`tessera2.extensions`: see :ref:`transaction-status-constants`\n"
                   "for the available values.\n\n:type: `!int`",
                   "PQtransactionStatus"),
     nullptr},
    {"protocol_version", TESS_GET(info_protocol_version), nullptr,
     TESS_INFO_DOC("The frontend/backend protocol being used.\n\n:type: `!int`",
                   "PQprotocolVersion"),
     nullptr},
    {"server_version", TESS_GET(info_server_version), nullptr,
     TESS_INFO_DOC("Returns an integer representing the server version.\n\n:type: `!int`",
                   "PQserverVersion"),
     nullptr},
    {"error_message", TESS_GET(info_error_message), nullptr,
     TESS_INFO_DOC("The error message most recently generated by an operation on the "
                   "connection.\n\n`!None` if there is no current message.",
                   "PQerrorMessage"),
     nullptr},
    {"socket", TESS_GET(info_socket), nullptr,
     TESS_INFO_DOC("The file descriptor number of the connection socket to the server.\n\n"
                   ":type: `!int`",
                   "PQsocket"),
     nullptr},
    {"backend_pid", TESS_GET(info_backend_pid), nullptr,
     TESS_INFO_DOC("The process ID (PID) of the backend process you connected to.\n\n"
                   ":type: `!int`",
                   "PQbackendPID"),
     nullptr},
    {"used_password", TESS_GET(info_used_password), nullptr,
     TESS_INFO_DOC("The connection authentication method used a password.\n\n:type: `!bool`",
                   "PQconnectionUsedPassword"),
     nullptr},
    {"needs_password", TESS_GET(info_needs_password), nullptr,
     TESS_INFO_DOC("The connection authentication method required a password, but none was "
                   "available.\n\n:type: `!bool`",
                   "PQconnectionNeedsPassword"),
     nullptr},
    {"ssl_in_use", TESS_GET(info_ssl_in_use), nullptr,
     TESS_INFO_DOC("`!True` if the connection uses SSL, `!False` if not.\n\n"
                   "Only available if tessera2 is compiled with libpq 9.5 or later, otherwise "
                   "raise `~tessera2.NotSupportedError`.\n\n:type: `!bool`",
                   "PQsslInUse"),
     nullptr},
    {"ssl_attribute_names", TESS_GET(info_ssl_attribute_names), nullptr,
     TESS_INFO_DOC("The list of the SSL attribute names available.\n\n"
                   "Only available if tessera2 is compiled with libpq 9.5 or later, otherwise "
                   "raise `~tessera2.NotSupportedError`.\n\n:type: `!list` of `!str`",
                   "PQsslAttributeNames"),
     nullptr},
    {nullptr},
};

// Both functions take three arguments, so METH_KEYWORDS must stay in the flags; without it they
// would be called with two.
PyMethodDef info_methods[] = {
    {"ssl_attribute", TESS_METH(info_ssl_attribute), METH_VARARGS | METH_KEYWORDS,
     "ssl_attribute($self, name)\n--\n\n" TESS_INFO_DOC(
         "Returns SSL-related information about the connection.\n\n"
         ":param name: The name of the attribute to return.\n:type name: `!str`\n"
         ":return: The attribute value, `!None` if unknown.\n:rtype: `!str`\n\n"
         "Only available if tessera2 is compiled with libpq 9.5 or later, otherwise "
         "raise `~tessera2.NotSupportedError`.",
         "PQsslAttribute")},
    {"parameter_status", TESS_METH(info_parameter_status), METH_VARARGS | METH_KEYWORDS,
     "parameter_status($self, name)\n--\n\n" TESS_INFO_DOC(
         "Looks up a current parameter setting of the server.\n\n"
         ":param name: The name of the parameter to return.\n:type name: `!str`\n"
         ":return: The parameter value, `!None` if the parameter is unknown.\n"
         ":rtype: `!str`",
         "PQparameterStatus")},
    {nullptr},
};

#undef TESS_INFO_DOC

// CPython takes the opening line, up to the -- marker, as the text signature and leaves it out of
// __doc__, so it must keep the form of the type's name followed by its arguments.
constexpr const char info_doc[] =
    "ConnectionInfo(conn)\n--\n\n"
    "Details about the native PostgreSQL database connection.\n\n"
    "This class exposes several `informative functions`__ about the status\n"
    "of the libpq connection.\n\n"
    "Objects of this class are exposed as the `connection.info` attribute.\n\n"
    ".. __: https://www.postgresql.org/docs/current/static/libpq-status.html";

}  // namespace

// Until this has run the type object is just a bare header, so it must succeed before a view is
// created. The constructor slot is filled in first so that it is in place when the type is made
// ready.
int connection_info_type_ready() {
  PyTypeObject& t = ConnectionInfoType;
  t.tp_init = TESS_SLOT(info_init);
  return ready_type<ConnectionInfoFields>(t, {.name = "tessera2.extensions.ConnectionInfo",
                                              .doc = info_doc,
                                              .flags = Py_TPFLAGS_BASETYPE,
                                              .methods = info_methods,
                                              .getset = info_getsets});
}

}  // namespace tessera
