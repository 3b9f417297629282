/*
 * Guards a JSON object with a mutex and turns JSON into a canonical text used as a cache key. The
 * accessors hold the lock for their whole access and return copies, so no reference into the map
 * escapes from them. Incoming values pass through as_object before they become the map, and
 * copying from another configuration goes through its snapshot(). For a render, the key is
 * computed from the same JSON that is then frozen behind a shared pointer.
 */
#include "tools/framework/module_config.hpp"

#include <cmath>
#include <cstdio>

#include "core/utf8.hpp"

namespace kelvora::tools {

namespace {
// Keeps data_ an object: key lookups by operator[], erase(key) and it.key() throw in
// nlohmann::json on arrays or plain values.
Json as_object(Json j) { return j.is_object() ? std::move(j) : Json::object(); }
}  // namespace

ModuleConfig::ModuleConfig(Json object) : data_(as_object(std::move(object))) {}

ModuleConfig::ModuleConfig(const ModuleConfig& other) : data_(other.snapshot()) {}

ModuleConfig& ModuleConfig::operator=(const ModuleConfig& other) {
  if (this == &other) return *this;
  // The other map is copied before this one is locked, so the two mutexes are never held together
  // and two threads assigning a = b and b = a cannot deadlock.
  Json copy = other.snapshot();
  std::lock_guard lk(mu_);
  data_ = std::move(copy);
  return *this;
}

ModuleConfig& ModuleConfig::operator=(Json object) {
  replace(std::move(object));
  return *this;
}

bool ModuleConfig::empty() const {
  std::lock_guard lk(mu_);
  return data_.empty();
}

size_t ModuleConfig::size() const {
  std::lock_guard lk(mu_);
  return data_.size();
}

bool ModuleConfig::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return data_.contains(key);
}

// Returns a copy, which stays valid when another thread changes the map. A key stored as null
// gives an optional holding null, distinct from a missing key.
std::optional<Json> ModuleConfig::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

// The fallback covers a missing key only; a stored null comes back as null.
Json ModuleConfig::get(const std::string& key, Json fallback) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return fallback;
  return *it;
}

void ModuleConfig::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  data_[key] = std::move(value);
}

void ModuleConfig::update(const Json& object) {
  if (!object.is_object()) return;
  std::lock_guard lk(mu_);
  // The merge is shallow: {"a": {"x": 1}} updated with {"a": {"y": 2}} leaves {"a": {"y": 2}}.
  // Keys absent from `object` keep their values.
  for (auto it = object.begin(); it != object.end(); ++it) data_[it.key()] = it.value();
}

bool ModuleConfig::erase(const std::string& key) {
  std::lock_guard lk(mu_);
  return data_.erase(key) > 0;
}

void ModuleConfig::clear() {
  std::lock_guard lk(mu_);
  data_ = Json::object();
}

void ModuleConfig::replace(Json object) {
  Json o = as_object(std::move(object));
  std::lock_guard lk(mu_);
  data_ = std::move(o);
}

Json ModuleConfig::snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

std::vector<std::string> ModuleConfig::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

// ---------------------------------------------------------------------------
// Cache key

namespace {

void append_escaped(std::string& out, const std::string& s) {
  out += '"';
  size_t i = 0;
  auto hex4 = [&](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
    out += buf;
  };
  while (i < s.size()) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and pass for ASCII.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20)
            hex4(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A byte outside valid UTF-8 is written as \xHH, which no text gives
    // (a backslash of the text itself is written "\\"), so it keys apart
    // from every valid text, U+FFFD included.
    const Utf8Char ch = decode_utf8_at(s, i);
    if (!ch.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (ch.cp >= 0x10000) {
      hex4(0xD800 + ((ch.cp - 0x10000) >> 10));
      hex4(0xDC00 + ((ch.cp - 0x10000) & 0x3FF));
    } else {
      hex4(ch.cp);
    }
    i += ch.size;
  }
  out += '"';
}

void append_key_text(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann::json keeps object keys sorted.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, it.key());
        out += ": ";
        append_key_text(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ", ";
        first = false;
        append_key_text(out, v);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: append_escaped(out, j.get_ref<const std::string&>()); break;
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // dump() writes non-finite numbers as null, which would give them the same key as a real
      // null.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += j.dump();
      break;
    }
    // Null, booleans and integers need no special spelling.
    default: out += j.dump(); break;
  }
}

}  // namespace

std::string get_cache_key(const Json& config) {
  std::string out;
  append_key_text(out, config);
  return out;
}

Json default_module_config() {
  return Json{{"canvas_width", 1200}, {"canvas_height", 800}, {"text", "Kelvora"}, {"text_size", 200},
              {"pattern_type", "条纹"}};
}

RenderSnapshot make_render_snapshot(Json config) {
  RenderSnapshot s;
  // The key has to be taken before the next line moves `config` away, which leaves it null.
  s.cache_key = get_cache_key(config);
  s.config = std::make_shared<const Json>(std::move(config));
  return s;
}

}  // namespace kelvora::tools
