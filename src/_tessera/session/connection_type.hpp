// The connection type's own functions: readying the type, closing a connection.
#pragma once

#include "connection/connection.hpp"

namespace tessera {

int connection_type_ready();

// Closes the libpq connection: takes `lock` with the interpreter lock released.
void conn_close(ConnectionObject* self);

}  // namespace tessera
