// Typed reads of json-c objects for the configuration: a value counts only
// when it is present with the expected JSON type (an integer for numbers,
// a boolean for flags, a string for texts). The *_or forms take the default
// when it does not; the others leave the field unchanged. Integers are
// stored by truncation to the field's width; texts are cut to the field.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

namespace configjson {

bool get_object(json_object* o, const char* key, json_object** out);
bool get_int(json_object* o, const char* key, std::int64_t* out);
bool get_bool(json_object* o, const char* key, bool* out);
bool get_text(json_object* o, const char* key, char* out, std::size_t size);

template <typename T>
void get_int(json_object* o, const char* key, T& field) {
  std::int64_t v = 0;
  if (get_int(o, key, &v)) field = static_cast<T>(v);
}
template <typename T>
void get_int_or(json_object* o, const char* key, T& field, T def) {
  std::int64_t v = 0;
  field = get_int(o, key, &v) ? static_cast<T>(v) : def;
}
inline void get_bool_or(json_object* o, const char* key, bool& field, bool def) {
  if (!get_bool(o, key, &field)) field = def;
}
void get_text_or(json_object* o, const char* key, char* out, std::size_t size, const char* def);

}  // namespace configjson
