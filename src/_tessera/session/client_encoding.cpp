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
  int res;
  bool closed;
  {
    LockedSection section(self);
    // Another thread may have closed the connection while this one waited.
    closed = self->closed != 0;
    res = closed ? -1 : pq_abort_locked(section);
    if (res == 0) res = pq_set_guc_locked(section, "client_encoding", clean.p);
    if (res == 0) section.with_gil([self] { conn_deliver_pending(self); });
  }
  if (closed) return conn_check_open(self) ? 0 : -1;
  if (res < 0) {
    pq_complete_error(self);
    return -1;
  }
  return conn_set_fast_codec(self, pgenc);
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
