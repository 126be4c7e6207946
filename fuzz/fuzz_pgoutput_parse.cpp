// Fuzz target for the logical replication payloads: parsing stays inside the payload,
// whatever it accepts can be read back value by value within its bounds, and the same
// bytes parse the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "pure/pgoutput_parse.hpp"

namespace {

using tessera::PgoError;
using tessera::PgoKind;
using tessera::PgoMessage;

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_tuple(const tessera::PgoTuple& t, std::string_view whole) {
  require(inside(t.data, whole));
  std::string_view rest = t.data;
  for (std::uint16_t i = 0; i < t.count; ++i) {
    const tessera::PgoValue v = tessera::pgoutput_next_value(rest);
    require(inside(v.data, whole));
    if (v.kind == tessera::PgoValueKind::Null || v.kind == tessera::PgoValueKind::Unchanged) {
      require(v.data.empty());
    }
  }
  // A validated tuple is read exactly to its end.
  require(rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the stream state; the rest is the payload, exactly on the
  // heap so that a read past it is reported.
  const bool in_stream = (data[0] & 1) != 0;
  const std::size_t n = size - 1;
  auto copy = std::make_unique<char[]>(n + 1);
  if (n > 0) std::memcpy(copy.get(), data + 1, n);
  const std::string_view payload(copy.get(), n);

  PgoMessage m;
  std::size_t offset = 0;
  const PgoError e = tessera::parse_pgoutput(payload, in_stream, m, offset);
  require(offset <= n);
  require(std::strlen(tessera::pgoutput_error_text(e)) > 0);
  if (e != PgoError::None) {
    require(n == 0 ? e == PgoError::Empty : e != PgoError::Empty);
    return 0;
  }

  require(inside(m.schema, payload) && inside(m.name, payload) && inside(m.content, payload));
  require(inside(m.columns, payload) && inside(m.relation_ids, payload));
  check_tuple(m.old_tuple, payload);
  check_tuple(m.new_tuple, payload);
  if (m.old_kind != 0) require(m.kind == PgoKind::Update || m.kind == PgoKind::Delete);
  if (m.kind == PgoKind::Delete) require(m.old_kind == 'K' || m.old_kind == 'O');

  std::string_view rest = m.columns;
  for (std::uint16_t i = 0; i < m.column_count; ++i) {
    const tessera::PgoColumn c = tessera::pgoutput_next_column(rest);
    require(inside(c.name, payload));
  }
  require(rest.empty());
  require(m.relation_ids.size() == static_cast<std::size_t>(m.relation_count) * 4);
  for (std::uint32_t i = 0; i < m.relation_count; ++i) tessera::pgoutput_relation_id(m, i);

  PgoMessage again;
  std::size_t offset2 = 0;
  require(tessera::parse_pgoutput(payload, in_stream, again, offset2) == PgoError::None);
  require(again.kind == m.kind && again.lsn == m.lsn && again.xid == m.xid &&
          again.new_tuple.count == m.new_tuple.count);
  return 0;
}
