// Fuzz target for the SQLSTATE base rule: total, deterministic, decided by the prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pure/sqlstate_base.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool valid(tessera::DbapiClass c) {
  switch (c) {
    case tessera::DbapiClass::DatabaseError:
    case tessera::DbapiClass::OperationalError:
    case tessera::DbapiClass::NotSupportedError:
    case tessera::DbapiClass::ProgrammingError:
    case tessera::DbapiClass::DataError:
    case tessera::DbapiClass::IntegrityError:
    case tessera::DbapiClass::InternalError:
    case tessera::DbapiClass::TransactionRollbackError:
    case tessera::DbapiClass::QueryCanceledError:
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  const tessera::DbapiClass cls = tessera::sqlstate_base_class(code);
  require(valid(cls));
  require(tessera::sqlstate_base_class(code) == cls);

  // Only 57014 is looked at whole; every other code is classed by its first two bytes.
  if (code == "57014") {
    require(cls == tessera::DbapiClass::QueryCanceledError);
  } else {
    require(cls != tessera::DbapiClass::QueryCanceledError);
    require(tessera::sqlstate_base_class(code.substr(0, 2)) == cls);
  }
  return 0;
}
