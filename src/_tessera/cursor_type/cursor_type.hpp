// The cursor type's own function: readying the type its record (cursor/cursor.hpp) has.
#pragma once

namespace tessera {

int cursor_type_ready();

}  // namespace tessera
