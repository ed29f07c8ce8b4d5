#pragma once
// Record values: JSON-like values with insertion order kept, plus byte strings.
// Byte strings (a work item's name, TCP markers) sit among them as the JSON type's binary values,
// so they survive MessagePack as bin and stay apart from text. Pure functions; thread-safe.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelkor {

using Value = nlohmann::ordered_json;

// An empty object with room for `keys` keys. Build objects of known size through it: the key
// list is a vector of (const key, value) pairs, which cannot be moved without the risk of a
// throw, so each time it grows it copies every value already in it, nested records and all.
Value object_with_room(std::size_t keys);

// A byte string value holding exactly these bytes.
Value bytes_value(std::string_view bytes);

// The bytes of a byte string value, or the UTF-8 of a text value; anything else is an error.
std::string bytes_of(const Value& v);

// A value shown as text: text as it is, byte strings as their bytes, everything else as JSON.
std::string text_of(const Value& v);

// "equals true": true, or a number equal to 1. Text, null, arrays and objects never do.
bool equals_true(const Value& v);
// "equals false": false, or a number equal to 0.
bool equals_false(const Value& v);

}  // namespace zelkor
