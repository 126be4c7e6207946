// The process-wide datetime C API (see datetime_capi.hpp).
#include "core/datetime_capi.hpp"

namespace tessera {

PyDateTime_CAPI* tess_datetime_api = nullptr;

int tess_datetime_import() {
  tess_datetime_api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!tess_datetime_api) {
    PyErr_SetString(PyExc_ImportError, "datetime initialization failed");
    return -1;
  }
  return 0;
}

}  // namespace tessera
