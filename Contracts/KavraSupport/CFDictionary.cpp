/*
 * Keeps typed values under text keys in an ordered map, where each key has one value and lookups
 * return pointers into the map itself.
 */
#include "KavraSupport/CFDictionary.h"

namespace kavra {

// The accessors return references, so a kind mismatch needs a string that outlives the call.
const std::string& CFDictionary::Value::empty() noexcept {
  static const std::string none;
  return none;
}

bool CFDictionary::add(const std::string& key, Value value) {
  // emplace leaves an existing entry untouched and reports false.
  return _entries.emplace(key, std::move(value)).second;
}

void CFDictionary::set(const std::string& key, Value value) {
  _entries.insert_or_assign(key, std::move(value));
}

bool CFDictionary::remove(const std::string& key) { return _entries.erase(key) > 0; }

const CFDictionary::Value* CFDictionary::find(const std::string& key) const {
  auto it = _entries.find(key);
  return it == _entries.end() ? nullptr : &it->second;
}

ostrix::CStringRef CFDictionary::getText(const std::string& key) const {
  const Value* value = find(key);
  if (!value || !value->isText()) return nullptr;
  return ostrix::CSTR(value->textValue());
}

}  // namespace kavra
