// The ReplicationConnection type: the replication connection string, hidden attributes.
#include "replication/replication_connection.hpp"

#include <utility>

#include "core/boundary.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Derives a connection type that opens its session in replication mode. repl_conn_init adds the
// replication parameters to the dsn, runs the base connection's initialiser with the result, and
// only then stores the mode, autocommit and cursor factory. Other behaviour comes from
// ConnectionType, apart from the repr and the attributes hidden by the getset table.
PyTypeObject ReplicationConnectionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr const char bad_replication_type[] =
    "replication_type must be either REPLICATION_PHYSICAL or REPLICATION_LOGICAL";

// Base slots receive this same pointer, so the record has to begin with the base connection.
ReplicationConnectionObject* as_repl_conn(PyObject* o) {
  return reinterpret_cast<ReplicationConnectionObject*>(o);
}

// Gathers all that can fail before the base initialiser opens the session; what follows it only
// assigns fields.
int repl_conn_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"dsn", "async", "replication_type", nullptr};
  PyObject* dsn = nullptr;
  // Kept as a borrowed object and passed on as given, leaving its interpretation to the base
  // initialiser.
  PyObject* async = Py_False;
  long replication_type = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Ol", const_cast<char**>(kwlist), &dsn, &async,
                                   &replication_type)) {
    return -1;
  }
  ReplicationConnectionObject* self = as_repl_conn(obj);

  Ref params = Ref::steal(PyDict_New());
  if (!params) return -1;
  Ref extras = Ref::steal(PyImport_ImportModule("tessera2.extras"));
  if (!extras) return -1;
  Ref cursor_class = Ref::steal(PyObject_GetAttrString(extras.get(), "ReplicationCursor"));
  if (!cursor_class) return -1;

  // A physical stream is not tied to a database: the server expects the pseudo-name.
  switch (replication_type) {
    // The dbname is left to the caller here, because a logical stream reads from one particular
    // database. The value "database" is the keyword that asks the server for this mode, not a
    // database name.
    case REPLICATION_LOGICAL: {
      Ref database = Ref::steal(PyUnicode_FromString("database"));
      if (!database || PyDict_SetItemString(params.get(), "replication", database.get()) < 0) {
        return -1;
      }
      break;
    }
    // Sets replication=true and dbname=replication as parameters to go with the caller's dsn.
    case REPLICATION_PHYSICAL: {
      Ref on = Ref::steal(PyUnicode_FromString("true"));
      Ref name = Ref::steal(PyUnicode_FromString("replication"));
      if (!on || !name || PyDict_SetItemString(params.get(), "replication", on.get()) < 0 ||
          PyDict_SetItemString(params.get(), "dbname", name.get()) < 0) {
        return -1;
      }
      break;
    }
    default:
      // Raised before the base initialiser runs, so a wrong mode opens no session.
      PyErr_SetString(PyExc_TypeError, bad_replication_type);
      return -1;
  }
  Ref new_dsn = tess_make_dsn(dsn, params.get());
  if (!new_dsn) return -1;
  Ref conn_args = Ref::steal(PyTuple_Pack(2, new_dsn.get(), async));
  if (!conn_args) return -1;
  // Called directly through the slot, since calling the type would create a second object. The dsn
  // and async go by position, with no keywords.
  if (ConnectionType.tp_init(obj, conn_args.get(), nullptr) < 0) return -1;

  // Stored only now: a refused second constructor call must not relabel the session.
  self->replication_type = replication_type;
  // Written straight to the field, as the autocommit attribute is hidden on this type.
  self->conn.autocommit = 1;
  self->conn.cursor_factory = std::move(cursor_class);
  return 0;
}

PyObject* repl_conn_repr(PyObject* obj) {
  ConnectionObject* self = &as_repl_conn(obj)->conn;
  return PyUnicode_FromFormat("<ReplicationConnection object at %p; dsn: '%s', closed: %ld>",
                              static_cast<void*>(self),
                              self->dsn ? self->dsn.get() : "<unintialized>", self->closed);
}

PyObject* repl_conn_get_type(PyObject* obj, void*) {
  return PyLong_FromLongLong(as_repl_conn(obj)->replication_type);
}

// Transaction control has no meaning on a replication connection: these names have
// neither getter nor setter, so reading or assigning them raises AttributeError.
PyGetSetDef repl_conn_getsets[] = {
    {"replication_type", TESS_GET(repl_conn_get_type), nullptr,
     "replication_type -- the replication connection type", nullptr},
    {"autocommit", nullptr, nullptr, nullptr, nullptr},
    {"isolation_level", nullptr, nullptr, nullptr, nullptr},
    {"set_session", nullptr, nullptr, nullptr, nullptr},
    {"set_isolation_level", nullptr, nullptr, nullptr, nullptr},
    {"reset", nullptr, nullptr, nullptr, nullptr},
    {nullptr},
};

}  // namespace

int replication_connection_type_ready() {
  PyTypeObject& t = ReplicationConnectionType;
  t.tp_init = TESS_SLOT(repl_conn_init);
  t.tp_repr = TESS_SLOT(repl_conn_repr);
  t.tp_str = TESS_SLOT(repl_conn_repr);
  // The base is readied first (table order); its slots cover this record.
  return ready_subtype<ReplicationConnectionObject>(
      t, ConnectionType,
      {.name = "tessera2.extensions.ReplicationConnection",
       .doc = "ReplicationConnection(dsn, *args, **kwargs)\n--\n\n"
              "A replication connection.",
       .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
       .getset = repl_conn_getsets});
}

}  // namespace tessera
