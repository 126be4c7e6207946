// Changing the client encoding of an open session: connection.set_client_encoding().
#include "session/client_encoding.hpp"

#include <cstring>

#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/text.hpp"
#include "execution/commands.hpp"
#include "execution/raise.hpp"

namespace tessera {

int conn_set_client_encoding(ConnectionObject* self, const char* pgenc) {
  PyMemString clean;
  if (clear_encoding_name(pgenc, &clean.p) < 0) return -1;
  if (self->encoding && std::strcmp(self->encoding, clean.p) == 0) return 0;

  if (!conn_check_not_in_callback(self, "set_client_encoding")) return -1;
  // The codecs are found first. Without them the server is still asked, so that a
  // name it does not know gets its own error; if it takes the name, it is switched
  // back at once: the server and the connection's codec must speak the same encoding,
  // or every text from then on would be read or written wrongly.
  Codecs codecs;
  const bool have_codecs = conn_lookup_codecs(pgenc, codecs) == 0;
  // The lookup's exception, held while the commands run and raised after them.
#if PY_VERSION_HEX >= 0x030C0000
  Ref held = Ref::steal(have_codecs ? nullptr : PyErr_GetRaisedException());
  auto raise_lookup_error = [&] {
    PyErr_SetRaisedException(held.release());
    return -1;
  };
#else
  PyObject *error_type = nullptr, *error_value = nullptr, *error_traceback = nullptr;
  if (!have_codecs) PyErr_Fetch(&error_type, &error_value, &error_traceback);
  Ref held_type = Ref::steal(error_type), held_value = Ref::steal(error_value),
      held_traceback = Ref::steal(error_traceback);
  auto raise_lookup_error = [&] {
    PyErr_Restore(held_type.release(), held_value.release(), held_traceback.release());
    return -1;
  };
#endif
  const char* previous = self->encoding;
  int res;
  bool closed;
  {
    LockedSection section(self);
    // Another thread may have closed the connection while this one waited.
    closed = self->closed != 0;
    res = closed ? -1 : pq_abort_locked(section);
    if (res == 0) res = pq_set_guc_locked(section, "client_encoding", clean.p);
    if (res == 0 && !have_codecs && previous) {
      res = pq_set_guc_locked(section, "client_encoding", previous);
    }
    if (res == 0) section.with_gil([self] { conn_deliver_pending(self); });
  }
  if (closed) return conn_check_open(self) ? 0 : -1;
  if (res < 0) {
    pq_complete_error(self);
    return -1;
  }
  if (!have_codecs) return raise_lookup_error();
  conn_install_codecs(self, codecs);
  return 0;
}

PyObject* tess_conn_set_client_encoding(PyObject* obj, PyObject* args) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  if (!conn_check_sync(self, "set_client_encoding")) return nullptr;
  if (!conn_check_not_prepared(self, "set_client_encoding")) return nullptr;
  const char* enc;
  if (!PyArg_ParseTuple(args, "s", &enc)) return nullptr;
  if (conn_set_client_encoding(self, enc) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace tessera
