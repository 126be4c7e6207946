// Server notices: capture inside libpq calls, delivery once the interpreter lock is held.
#pragma once

#include "connection/connection.hpp"

namespace tessera {

// The libpq notice processor installed on every connection. It only queues the text on
// the connection's FIFO: it runs inside libpq, usually with the interpreter lock
// released, so it never touches Python.
extern "C" void conn_notice_callback(void* arg, const char* message) noexcept;

// Appends the captured notices to `connection.notices` (keeping at most 50 when it is a
// list). Needs the interpreter lock; never raises.
void conn_notice_process(ConnectionObject* self) noexcept;

// Appends the notifications libpq has queued to `connection.notifies` as Notify objects.
// Needs the interpreter lock; never raises. On a failure the rest stay queued in libpq.
// `first`, when given, is one already taken from libpq (owned: it is freed here) and
// comes before the queued ones.
void conn_notifies_process(ConnectionObject* self, PGnotify* first = nullptr) noexcept;

// Frees every captured notice without delivering it.
void conn_notice_clean(ConnectionObject* self) noexcept;

// Delivers what the server sent during the last exchange: notifications, then notices.
// Needs the interpreter lock; never raises.
void conn_deliver_pending(ConnectionObject* self) noexcept;

}  // namespace tessera
