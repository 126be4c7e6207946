// The connection type object and the record's helpers that every layer above uses.
#include "connection/connection.hpp"

#include <cstdlib>
#include <cstring>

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
  std::free(self->error);
  self->error = (message && *message) ? strdup(message) : nullptr;
}

}  // namespace tessera
