// Which client encodings need whole-character steps, by cleaned encoding name.
#include "pure/char_length.hpp"

namespace tessera {

namespace {

struct SchemeRow {
  std::string_view name;
  CharScheme scheme;
};

// Cleaned names (letters and digits, upper case) of the encodings and their aliases.
constexpr SchemeRow scheme_rows[] = {
    {"SJIS", CharScheme::ShiftJis},           {"SHIFTJIS", CharScheme::ShiftJis},
    {"MSKANJI", CharScheme::ShiftJis},        {"WIN932", CharScheme::ShiftJis},
    {"WINDOWS932", CharScheme::ShiftJis},     {"SHIFTJIS2004", CharScheme::ShiftJis},
    {"BIG5", CharScheme::HighLeadPair},       {"WIN950", CharScheme::HighLeadPair},
    {"WINDOWS950", CharScheme::HighLeadPair}, {"GBK", CharScheme::HighLeadPair},
    {"WIN936", CharScheme::HighLeadPair},     {"WINDOWS936", CharScheme::HighLeadPair},
    {"UHC", CharScheme::HighLeadPair},        {"WIN949", CharScheme::HighLeadPair},
    {"WINDOWS949", CharScheme::HighLeadPair}, {"JOHAB", CharScheme::HighLeadPair},
    {"GB18030", CharScheme::Gb18030},
};

}  // namespace

CharScheme char_scheme_for(std::string_view cleaned_name) noexcept {
  for (const SchemeRow& row : scheme_rows) {
    if (row.name == cleaned_name) return row.scheme;
  }
  return CharScheme::SingleBytes;
}

}  // namespace tessera
