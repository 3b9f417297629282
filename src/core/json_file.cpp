#include "core/json_file.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace kelvora {

namespace {

using json = nlohmann::ordered_json;

// Stands in the text for a number no double holds, so that the builder can
// drop it together with its key. Used only when the file does not contain it.
constexpr std::string_view kDroppedNumberTag = "kelvora:unrepresentable-number";
constexpr std::string_view kDroppedNumberLiteral = "\"\\u0001kelvora:unrepresentable-number\"";
const std::string& dropped_number_value() {
  static const std::string v = std::string("\x01") + std::string(kDroppedNumberTag);
  return v;
}

bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool is_number_char(char c) { return is_number_start(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A well-formed number token that the parser refuses can only be one that
// overflows a double. Only tokens with an exponent or very many digits can.
bool overflows_double(std::string_view token) {
  const bool may_overflow = token.find_first_of("eE") != std::string_view::npos || token.size() > 300;
  return may_overflow && is_json_number(token) && !json::accept(token);
}

// The text with every number that overflows a double replaced by the tag
// literal; nothing when there is none (or the tag occurs already).
std::optional<std::string> tag_unrepresentable_numbers(std::string_view text) {
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!is_number_start(c)) continue;
    size_t end = i;
    while (end < text.size() && is_number_char(text[end])) ++end;
    if (overflows_double(text.substr(i, end - i))) {
      if (copied == 0 && text.find(kDroppedNumberTag) != std::string_view::npos) return std::nullopt;
      out.append(text.substr(copied, i - copied));
      out.append(kDroppedNumberLiteral);
      copied = end;
    }
    i = end - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::string pointer_token(std::string_view key) {
  std::string t;
  for (char c : key) {
    if (c == '~') t += "~0";
    else if (c == '/') t += "~1";
    else t += c;
  }
  return t;
}

// Builds the document from parser events: stops at the first level past the
// cap, inserts object members without the ordered map's linear key search
// (a repeated key keeps its first place and takes the last value, as the
// library's own parser does), and drops tagged numbers.
class Builder {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) {
    if (v == dropped_number_value()) {
      dropped.push_back(path_of_next());
      if (!frames_.empty()) frames_.back().key.clear();
      return true;
    }
    return put(json(std::move(v)));
  }
  bool binary(json::binary_t& v) { return put(json(json::binary_t(std::move(v)))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  json root;
  bool too_deep = false;
  std::string error;
  std::vector<std::string> dropped;

 private:
  struct Frame {
    json value;
    std::string key;  // of the member being read (objects)
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;  // built once an object grows
  };

  bool open(json container) {
    if (int(frames_.size()) >= max_depth_) {
      too_deep = true;
      return false;
    }
    frames_.push_back(Frame{std::move(container), {}, nullptr});
    return true;
  }

  bool close() {
    json done = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(done));
  }

  bool put(json v) {
    if (frames_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.get_ref<json::array_t&>().push_back(std::move(v));
      return true;
    }
    // The map's own vector: members in file order, appended without its search.
    auto& members = static_cast<json::object_t::Container&>(f.value.get_ref<json::object_t&>());
    constexpr size_t kIndexFrom = 16;  // below this a linear search is cheaper
    if (!f.index && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    size_t found = members.size();
    if (f.index) {
      if (auto it = f.index->find(f.key); it != f.index->end()) found = it->second;
    } else {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == f.key) found = i;
    }
    if (found < members.size()) {
      members[found].second = std::move(v);
    } else {
      if (f.index) f.index->emplace(f.key, members.size());
      members.emplace_back(std::move(f.key), std::move(v));
    }
    f.key.clear();
    return true;
  }

  // Where the value about to be put would go: each open container's pending
  // member or next slot.
  std::string path_of_next() const {
    std::string p;
    for (const Frame& f : frames_) {
      p += '/';
      p += f.value.is_array() ? std::to_string(f.value.size()) : pointer_token(f.key);
    }
    return p;
  }

  int max_depth_;
  std::vector<Frame> frames_;
};

JsonRead refused(JsonRead::Status status, std::string error) {
  JsonRead r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

}  // namespace

JsonRead parse_json_text(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return refused(JsonRead::Status::too_large,
                   "文件过大（" + std::to_string(text.size()) + " 字节，上限 " + std::to_string(limits.max_bytes) + "）");
  const std::optional<std::string> tagged = tag_unrepresentable_numbers(text);
  const std::string_view input = tagged ? std::string_view(*tagged) : text;

  Builder b(limits.max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(input, &b);
  } catch (const std::exception& e) {
    return refused(JsonRead::Status::invalid, e.what());
  }
  if (b.too_deep)
    return refused(JsonRead::Status::too_deep, "JSON 嵌套超过 " + std::to_string(limits.max_depth) + " 层");
  if (!ok) return refused(JsonRead::Status::invalid, b.error.empty() ? std::string("不是有效的 JSON") : b.error);
  JsonRead r;
  r.status = JsonRead::Status::ok;
  r.value = std::move(b.root);
  r.dropped = std::move(b.dropped);
  return r;
}

JsonRead read_json_file(const std::filesystem::path& path, const JsonLimits& limits) {
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found) return refused(JsonRead::Status::missing, "文件不存在 " + path.string());
  if (ec) return refused(JsonRead::Status::unreadable, "无法读取 " + path.string());
  if (kind != std::filesystem::file_type::regular)
    return refused(JsonRead::Status::not_a_file,
                   std::string(kind == std::filesystem::file_type::directory ? "是文件夹，不是文件 " : "不是普通文件 ") +
                       path.string());
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return refused(JsonRead::Status::unreadable, "无法读取 " + path.string());
  if (size > limits.max_bytes)
    return refused(JsonRead::Status::too_large, "文件过大（" + std::to_string(size) + " 字节，上限 " +
                                                    std::to_string(limits.max_bytes) + "）: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return refused(JsonRead::Status::unreadable, "无法读取 " + path.string());
  // At most one byte past the cap: a file that grew since its size was taken
  // is refused by the text check.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return refused(JsonRead::Status::unreadable, "无法读取 " + path.string());
  text.resize(static_cast<size_t>(in.gcount()));
  JsonRead r = parse_json_text(text, limits);
  if (!r && r.status != JsonRead::Status::too_large) r.error += ": " + path.string();
  return r;
}

namespace {

struct TextPastCap {};

// Collects serialiser output and stops it at the cap.
class CappedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedText(std::string& out, size_t cap) : out_(out), cap_(cap) {}
  void write_character(char c) override {
    if (out_.size() >= cap_) throw TextPastCap{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t n) override {
    if (n > cap_ - out_.size()) throw TextPastCap{};
    out_.append(s, n);
  }

 private:
  std::string& out_;
  size_t cap_;
};

}  // namespace

std::optional<std::string> json_file_text(const json& value, const JsonLimits& limits) {
  // Checked first: the serialiser recurses once per level.
  if (json_depth(value) > limits.max_depth) return std::nullopt;
  std::string text;
  try {
    nlohmann::detail::serializer<json> out(std::make_shared<CappedText>(text, limits.max_bytes), ' ',
                                           json::error_handler_t::replace);
    out.dump(value, true, false, 2);
  } catch (const TextPastCap&) {
    return std::nullopt;
  }
  return text;
}

int json_depth(const json& value) {
  // Iterative, so that a deep value built in memory cannot exhaust the stack.
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace kelvora
