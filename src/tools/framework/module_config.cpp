#include "tools/framework/module_config.hpp"

#include <cmath>
#include <cstdio>

namespace kelvora::tools {

namespace {
Json as_object(Json j) { return j.is_object() ? std::move(j) : Json::object(); }
}  // namespace

ModuleConfig::ModuleConfig(Json object) : data_(as_object(std::move(object))) {}

ModuleConfig::ModuleConfig(const ModuleConfig& other) : data_(other.snapshot()) {}

ModuleConfig& ModuleConfig::operator=(const ModuleConfig& other) {
  if (this == &other) return *this;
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

std::optional<Json> ModuleConfig::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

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
    // Decode one UTF-8 sequence; a broken byte is written as U+FFFD.
    unsigned cp = 0xFFFD;
    int len = 1;
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
    i += len;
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
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += j.dump();
      break;
    }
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
  s.cache_key = get_cache_key(config);
  s.config = std::make_shared<const Json>(std::move(config));
  return s;
}

}  // namespace kelvora::tools
