// Xid: a two-phase commit transaction identifier.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace tessera {

extern PyTypeObject XidType;

int xid_type_ready();

// The transaction id sent to the server: gtrid for an unparsed identifier, else
// "format_bqual" with Base64 parts. New reference.
Ref xid_get_tid(PyObject* xid);

// An Xid from a transaction id string (text or bytes): parsed when it has the XA form,
// else an unparsed Xid holding `s`. New reference.
Ref xid_from_string(PyObject* s);

// `obj` itself when it is an Xid, else xid_from_string(obj). New reference.
Ref xid_ensure(PyObject* obj);

// Records where a recovered transaction came from (all borrowed; `xid` is an Xid).
void xid_set_recovered(PyObject* xid, PyObject* prepared, PyObject* owner, PyObject* database);

}  // namespace tessera
