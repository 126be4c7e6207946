// The datetime C API, imported once for the process: include this, not <datetime.h>.
#pragma once

#include <Python.h>
#include <datetime.h>

namespace tessera {

// The interface, filled by tess_datetime_import() at module initialisation and never
// released. Every unit reads this one copy through PyDateTimeAPI (below).
extern PyDateTime_CAPI* tess_datetime_api;

// Imports the datetime module's C API. Returns 0, or -1 with ImportError set.
int tess_datetime_import();

namespace detail {
// datetime.h gives each unit a static slot of its own; referenced here so that it is
// not reported unused, and otherwise left empty.
[[maybe_unused]] static inline void* datetime_unit_slot() { return &PyDateTimeAPI; }
}  // namespace detail

}  // namespace tessera

// PyDate_Check, PyDelta_Check and the other macros read the process-wide copy.
#undef PyDateTimeAPI
#define PyDateTimeAPI (::tessera::tess_datetime_api)
