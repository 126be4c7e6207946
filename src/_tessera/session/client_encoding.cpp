// Changing the client encoding of an open session: connection.set_client_encoding().
#include "session/client_encoding.hpp"

#include <cstring>

#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/pending_error.hpp"
#include "core/text.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"

namespace tessera {

int conn_set_client_encoding(ConnectionObject* self, const char* pgenc) {
  OwnedString clean;
  if (clear_encoding_name(pgenc, clean) < 0) return -1;
  if (self->encoding && std::strcmp(self->encoding.get(), clean.get()) == 0) return 0;

  if (!conn_check_not_in_callback(self, "set_client_encoding")) return -1;
  // The codecs are found first. Without them the server is still asked, so that a
  // name it does not know gets its own error; if it takes the name, it is switched
  // back at once: the server and the connection's codec must speak the same encoding,
  // or every text from then on would be read or written wrongly.
  Codecs codecs;
  const bool have_codecs = conn_lookup_codecs(pgenc, codecs) == 0;
  // The lookup's exception (if any), held while the commands run and raised after them.
  PendingError lookup_error;
  const char* previous = self->encoding.get();
  const int res = pq_locked_call(self, [&](LockedSection& section) {
    // A broken connection still has its handle.
    if (self->closed) return PqOutcome::closed();
    int r = pq_abort_locked(section);
    if (r == 0) r = pq_set_guc_locked(section, "client_encoding", clean.get());
    if (r == 0 && !have_codecs && previous) {
      r = pq_set_guc_locked(section, "client_encoding", previous);
    }
    if (r == 0) section.with_gil([self] { conn_deliver_pending(self); });
    return PqOutcome::from_status(r);
  });
  if (res < 0) return -1;
  if (!have_codecs) {
    lookup_error.restore();
    return -1;
  }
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
