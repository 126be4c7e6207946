// Fuzz target for the binary send-format readers: no read outside the value, and what
// is accepted is consistent (numeric texts of the announced length, arrays that read
// through to their counted elements).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pure/binary_format.hpp"

namespace {

using namespace tessera;

// Aborts rather than using assert, so a failed check still stops the fuzzer in a build with NDEBUG
// defined.
void require(bool ok) {
  if (!ok) std::abort();
}

// Rejected input ends here without a failure; once a value is accepted, its announced length, its
// written text and its dscale must all agree.
void numeric(std::string_view data) {
  NumericValue v;
  if (binary_read_numeric(data, v) != BinaryError::None) return;
  const std::size_t n = numeric_text_length(v);
  // Exactly the length on the heap, so a write past it is reported.
  auto out = std::make_unique<char[]>(n ? n : 1);
  require(numeric_text(v, std::span<char>(out.get(), n)) == n);
  const std::string_view text(out.get(), n);
  if (v.kind == NumericKind::Finite) {
    // Digits, at most one sign in front and one point.
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '.') {
        ++points;
      } else if (c == '-') {
        require(i == 0);
      } else {
        require(c >= '0' && c <= '9');
      }
    }
    // The point appears exactly when there are fractional digits: a dscale of 2 needs one point, a
    // dscale of 0 none.
    require(points == (v.dscale > 0 ? 1u : 0u));
  }
  // A buffer one byte short must be refused with 0, not partly reported. The guard keeps n - 1
  // from wrapping around when n is 0.
  if (n > 0) require(numeric_text(v, std::span<char>(out.get(), n - 1)) == 0);
}

void array(std::string_view data) {
  ArrayValue a;
  if (binary_read_array(data, a) != BinaryError::None) return;
  require(a.ndim >= 0 && a.ndim <= binary_array_max_dims);
  // Starts at 0 for an array without dimensions, whose count must be 0; otherwise dimensions 2 and
  // 3 give 1 * 2 * 3 = 6.
  std::size_t product = a.ndim > 0 ? 1 : 0;
  for (int i = 0; i < a.ndim; ++i)
    product *= static_cast<std::size_t>(a.dims[static_cast<std::size_t>(i)]);
  require(product == a.count);
  ArrayElements elements(a.elements);
  std::string_view value;
  bool is_null = false;
  for (std::size_t i = 0; i < a.count; ++i) {
    require(elements.next(value, is_null));
    // A non-empty element has to be a view into the input buffer itself, wholly inside its bounds.
    require(value.empty() || (value.data() >= data.data() &&
                              value.data() + value.size() <= data.data() + data.size()));
  }
  // One more call after the counted elements must fail, so the count and the element bytes run out
  // together.
  require(!elements.next(value, is_null));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past it is reported.
  auto copy = std::make_unique<char[]>(size ? size : 1);
  // With size 0 the data pointer may be null, which memcpy does not allow even for zero bytes.
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);

  bool b;
  std::int16_t i2;
  std::int32_t i4;
  std::int64_t i8;
  std::uint32_t oid;
  float f4;
  double f8;
  (void)binary_read_bool(bytes, b);
  (void)binary_read_int2(bytes, i2);
  (void)binary_read_int4(bytes, i4);
  (void)binary_read_int8(bytes, i8);
  (void)binary_read_oid(bytes, oid);
  if (binary_read_float4(bytes, f4) == BinaryError::None) {
    std::array<char, float4_text_capacity> text;
    require(float4_shortest_text(f4, text) > 0);
  }
  (void)binary_read_float8(bytes, f8);

  DateValue date;
  // Only a finite date is turned into a calendar day; the infinities have none to check.
  if (binary_read_date(bytes, date) == BinaryError::None && date.kind == TimeKind::Finite) {
    const CivilDate d = civil_from_days(date.days);
    require(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31);
  }
  TimeValue time;
  if (binary_read_time(bytes, time) == BinaryError::None) {
    // Hour 24 is accepted because PostgreSQL's time type includes 24:00:00; the timestamp check
    // below stops at 23.
    require(time.clock.hour >= 0 && time.clock.hour <= 24);
  }
  if (binary_read_timetz(bytes, time) == BinaryError::None) {
    // The offset is in seconds and stays strictly under one day either way.
    require(time.offset > -86400 && time.offset < 86400);
  }
  TimestampValue ts;
  if (binary_read_timestamp(bytes, ts) == BinaryError::None && ts.kind == TimeKind::Finite) {
    require(ts.clock.hour >= 0 && ts.clock.hour < 24 && ts.clock.minute < 60 &&
            ts.clock.second < 60 && ts.clock.microsecond >= 0 && ts.clock.microsecond < 1000000);
    require(ts.date.month >= 1 && ts.date.month <= 12);
  }
  IntervalValue interval;
  (void)binary_read_interval(bytes, interval);
  std::string_view json;
  // One version byte precedes the JSON text, so a 10-byte value must yield 9 bytes.
  if (binary_read_jsonb(bytes, json) == BinaryError::None) require(json.size() + 1 == size);

  numeric(bytes);
  array(bytes);
  return 0;
}
