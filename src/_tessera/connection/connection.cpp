// The connection type object and the record's helpers that every layer above uses.
#include "connection/connection.hpp"

namespace tessera {

PyTypeObject ConnectionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void conn_close_without_lock(ConnectionObject* self) noexcept {
  if (self->closed == 1) return;
  self->closed = 1;
  if (self->pgconn) {
    PQfinish(self->pgconn);
    self->pgconn = nullptr;
  }
}

void conn_set_error(ConnectionObject* self, const char* message) noexcept {
  // Out of memory the text is lost, and the caller's generic message is raised instead.
  bool ok;
  self->error = OwnedString::copy(message && *message ? message : nullptr, -1, ok);
}

}  // namespace tessera
