// Client encodings: the PostgreSQL-to-Python table, codec selection and conversions.
#include "connection/encoding.hpp"

#include <cstring>
#include <iterator>
#include <string_view>

#include "core/text.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "pure/encoding_name.hpp"

namespace tessera {

namespace {

// The module's `encodings` dict: borrowed from the module for the life of the process.
// Users may change it; every lookup reads it afresh.
PyObject* encodings_dict = nullptr;

struct EncodingRow {
  const char* pgenc;
  const char* pyenc;
};

// PostgreSQL encoding names as the server and users write them, and Python codecs.
constexpr EncodingRow encoding_table[] = {
    {"ABC", "cp1258"},
    {"ALT", "cp866"},
    {"BIG5", "big5"},
    {"EUC_CN", "euccn"},
    {"EUC_JIS_2004", "euc_jis_2004"},
    {"EUC_JP", "euc_jp"},
    {"EUC_KR", "euc_kr"},
    {"GB18030", "gb18030"},
    {"GBK", "gbk"},
    {"ISO_8859_1", "iso8859_1"},
    {"ISO_8859_2", "iso8859_2"},
    {"ISO_8859_3", "iso8859_3"},
    {"ISO_8859_5", "iso8859_5"},
    {"ISO_8859_6", "iso8859_6"},
    {"ISO_8859_7", "iso8859_7"},
    {"ISO_8859_8", "iso8859_8"},
    {"ISO_8859_9", "iso8859_9"},
    {"ISO_8859_10", "iso8859_10"},
    {"ISO_8859_13", "iso8859_13"},
    {"ISO_8859_14", "iso8859_14"},
    {"ISO_8859_15", "iso8859_15"},
    {"ISO_8859_16", "iso8859_16"},
    {"JOHAB", "johab"},
    {"KOI8", "koi8_r"},
    {"KOI8R", "koi8_r"},
    {"KOI8U", "koi8_u"},
    {"LATIN1", "iso8859_1"},
    {"LATIN2", "iso8859_2"},
    {"LATIN3", "iso8859_3"},
    {"LATIN4", "iso8859_4"},
    {"LATIN5", "iso8859_9"},
    {"LATIN6", "iso8859_10"},
    {"LATIN7", "iso8859_13"},
    {"LATIN8", "iso8859_14"},
    {"LATIN9", "iso8859_15"},
    {"LATIN10", "iso8859_16"},
    {"Mskanji", "cp932"},
    {"ShiftJIS", "cp932"},
    {"SHIFT_JIS_2004", "shift_jis_2004"},
    {"SJIS", "cp932"},
    {"SQL_ASCII", "ascii"},
    {"TCVN", "cp1258"},
    {"TCVN5712", "cp1258"},
    {"UHC", "cp949"},
    {"UNICODE", "utf_8"},
    {"UTF8", "utf_8"},
    {"VSCII", "cp1258"},
    {"WIN", "cp1251"},
    {"WIN866", "cp866"},
    {"WIN874", "cp874"},
    {"WIN932", "cp932"},
    {"WIN936", "gbk"},
    {"WIN949", "cp949"},
    {"WIN950", "cp950"},
    {"WIN1250", "cp1250"},
    {"WIN1251", "cp1251"},
    {"WIN1252", "cp1252"},
    {"WIN1253", "cp1253"},
    {"WIN1254", "cp1254"},
    {"WIN1255", "cp1255"},
    {"WIN1256", "cp1256"},
    {"WIN1257", "cp1257"},
    {"WIN1258", "cp1258"},
    {"Windows932", "cp932"},
    {"Windows936", "gbk"},
    {"Windows949", "cp949"},
    {"Windows950", "cp950"},
};
static_assert(std::size(encoding_table) == 67);

// Looks up the cleaned name; borrowed codec name, or nullptr with OperationalError.
PyObject* lookup_codec_name(const char* clean) {
  PyObject* pyenc = encodings_dict ? PyDict_GetItemString(encodings_dict, clean) : nullptr;
  if (!pyenc) {
    PyErr_Format(exc::OperationalError, "no Python encoding for PostgreSQL encoding '%s'", clean);
  }
  return pyenc;
}

}  // namespace

int encodings_init(PyObject* module) {
  if (encodings_dict) return 0;  // a second initialisation in the same process
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return -1;
  if (PyModule_AddObjectRef(module, "encodings", dict.get()) < 0) return -1;
  for (const EncodingRow& row : encoding_table) {
    Ref value = Ref::steal(PyUnicode_FromString(row.pyenc));
    if (!value || PyDict_SetItemString(dict.get(), row.pgenc, value.get()) < 0) return -1;
  }
  // Lookups use cleaned names, so every key must also be reachable in cleaned form.
  for (const EncodingRow& row : encoding_table) {
    char clean[32];
    clear_encoding_name(row.pgenc, clean);
    if (std::strcmp(clean, row.pgenc) == 0) continue;
    Ref value = Ref::steal(PyUnicode_FromString(row.pyenc));
    if (!value || PyDict_SetItemString(dict.get(), clean, value.get()) < 0) return -1;
  }
  encodings_dict = dict.get();  // the module keeps it alive for the process
  return 0;
}

int clear_encoding_name(const char* name, OwnedString& clean) {
  const std::string_view view(name);
  // Sized for the name, then cleaned in place: the clean form is never longer.
  if (tess_string_copy(clean, name, static_cast<Py_ssize_t>(view.size())) < 0) return -1;
  tessera::clear_encoding_name(view, clean.get());
  return 0;
}

Ref conn_encoding_to_codec(const char* pgenc, OwnedString* clean) {
  OwnedString cleaned;
  if (clear_encoding_name(pgenc, cleaned) < 0) return Ref();
  PyObject* pyenc = lookup_codec_name(cleaned.get());
  if (!pyenc) return Ref();
  if (clean) *clean = std::move(cleaned);
  return Ref::borrow(pyenc);
}

int conn_lookup_codecs(const char* pgenc, Codecs& codecs) {
  Ref pyenc = conn_encoding_to_codec(pgenc, &codecs.clean);
  if (!pyenc) return -1;
  Ref codec = tess_ensure_bytes(std::move(pyenc));
  if (!codec) return -1;
  const char* codec_name = PyBytes_AS_STRING(codec.get());
  codecs.encoder = Ref::steal(PyCodec_Encoder(codec_name));
  if (!codecs.encoder) return -1;
  codecs.decoder = Ref::steal(PyCodec_Decoder(codec_name));
  if (!codecs.decoder) return -1;
  TESS_TRACE_AS("conn_set_fast_codec", "encoding %s, codec %s", codecs.clean.get(), codec_name);
  return 0;
}

void conn_install_codecs(ConnectionObject* self, Codecs& codecs) noexcept {
  self->encoding = std::move(codecs.clean);
  self->codec_encoder = std::move(codecs.encoder);
  self->codec_decoder = std::move(codecs.decoder);
  if (std::strcmp(self->encoding.get(), "UTF8") == 0) {
    self->fast_decoder = PyUnicode_DecodeUTF8;
  } else if (std::strcmp(self->encoding.get(), "LATIN1") == 0) {
    self->fast_decoder = PyUnicode_DecodeLatin1;
  } else {
    self->fast_decoder = nullptr;
  }
}

int conn_set_fast_codec(ConnectionObject* self, const char* pgenc) {
  Codecs codecs;
  if (conn_lookup_codecs(pgenc, codecs) < 0) return -1;
  conn_install_codecs(self, codecs);
  return 0;
}

Ref conn_text_from_chars(ConnectionObject* self, const char* text) {
  // UTF8 and LATIN1 decode directly, as values do: the same text as their codecs give
  // with errors="replace", without a bytes object and a call through the codec.
  if (text && self && self->fast_decoder) {
    return Ref::steal(
        self->fast_decoder(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
  }
  return tess_text_from_chars_safe(text, -1, self ? self->codec_decoder.get() : nullptr);
}

Ref conn_decode(ConnectionObject* self, const char* bytes, Py_ssize_t length) {
  if (length < 0) length = static_cast<Py_ssize_t>(std::strlen(bytes));
  if (self && self->fast_decoder) return Ref::steal(self->fast_decoder(bytes, length, nullptr));
  if (self && self->codec_decoder) {
    Ref b = Ref::steal(PyBytes_FromStringAndSize(bytes, length));
    if (!b) return b;
    Ref res = Ref::steal(PyObject_CallOneArg(self->codec_decoder.get(), b.get()));
    if (!res) return res;
    return Ref::borrow(PyTuple_GetItem(res.get(), 0));
  }
  return Ref::steal(PyUnicode_DecodeUTF8(bytes, length, nullptr));
}

Ref conn_encode(ConnectionObject* self, PyObject* text) {
  // The direct encoders of the two encodings that decode directly: the same bytes, and
  // the same UnicodeEncodeError, as their codecs in strict mode.
  if (self && self->fast_decoder == PyUnicode_DecodeUTF8 && PyUnicode_Check(text)) {
    return Ref::steal(PyUnicode_AsUTF8String(text));
  }
  if (self && self->fast_decoder == PyUnicode_DecodeLatin1 && PyUnicode_Check(text)) {
    return Ref::steal(PyUnicode_AsLatin1String(text));
  }
  if (self && self->codec_encoder) {
    Ref res = Ref::steal(PyObject_CallOneArg(self->codec_encoder.get(), text));
    if (!res) return res;
    return Ref::borrow(PyTuple_GetItem(res.get(), 0));
  }
  return Ref::steal(PyUnicode_AsUTF8String(text));
}

}  // namespace tessera
