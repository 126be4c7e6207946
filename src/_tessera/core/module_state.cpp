// The process-wide state of the module frame (see module_state.hpp).
#include "core/module_state.hpp"

namespace tessera {

PyObject* tess_null = nullptr;

}  // namespace tessera
