// ReplicationConnection: a connection opened in replication mode, always in autocommit.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"

namespace tessera {

// The replication kinds, also module constants.
enum : long { REPLICATION_PHYSICAL = 12345678, REPLICATION_LOGICAL = 87654321 };

struct ReplicationConnectionObject {
  ConnectionObject conn;
  long long replication_type;  // REPLICATION_PHYSICAL or REPLICATION_LOGICAL
};

extern PyTypeObject ReplicationConnectionType;

int replication_connection_type_ready();

}  // namespace tessera
