// Wraps a compiled PCRE2 pattern and turns raw match offsets into Match values. compile() builds
// the code object once; each search then borrows it together with its own match data block and the
// calling thread's match context, so searches on one Regex write to no common state. A negative
// match result, whether no match or a limit, ends a search without an error. The width macro has
// to stand before pcre2.h, because it maps the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "services/text/pcre_regex.hpp"

#include <pcre2.h>

#include "core/utf8.hpp"

namespace kelvora::services {
namespace {

// Generous for real rules, small enough that a catastrophic pattern on a
// few hundred characters gives up within milliseconds.
constexpr uint32_t kMatchLimit = 200000;
// Depth and heap limits bind the interpreter only; JIT-compiled code ignores them and is held back
// by the match limit alone.
constexpr uint32_t kDepthLimit = 2000;
constexpr uint32_t kHeapLimitKiB = 8192;

struct MatchContext {
  pcre2_match_context* ctx = nullptr;
  MatchContext() {
    ctx = pcre2_match_context_create(nullptr);
    if (ctx) {
      pcre2_set_match_limit(ctx, kMatchLimit);
      pcre2_set_depth_limit(ctx, kDepthLimit);
      pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    }
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* match_context() {
  // One per thread: a match context is not meant to be shared while in use.
  thread_local MatchContext mc;
  return mc.ctx;
}

// Sized from the pattern, so the offset vector has room for the whole match and each group. md is
// null when allocation fails, which the searches test before use.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

// The match just found, with its captured groups.
Regex::Match read_match(std::string_view subject, pcre2_match_data* md, int rc, int captures) {
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Regex::Match m;
  m.begin = ov[0];
  m.end = ov[1];
  for (int g = 1; g <= captures; ++g) {
    // rc is the highest group that took part plus one, and a lower group may still be unset. For
    // (a)|(b), subject "b" gives rc 3 with group 1 unset, while "a" gives rc 2, so group 2 is
    // never read. Either way groups keeps one entry per capture.
    if (g < rc && ov[2 * g] != PCRE2_UNSET)
      m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    else
      m.groups.emplace_back();
  }
  return m;
}

}  // namespace

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, bool caseless, std::string* error) {
  // Invalid UTF-8 in a subject then simply cannot match instead of failing the whole search. The
  // pattern itself must still be valid UTF-8, or it does not compile.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &errcode, &erroffset, nullptr);
  if (!code) {
    if (error) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(errcode, buf, sizeof buf);
      *error = std::string(reinterpret_cast<char*>(buf)) + " at position " + std::to_string(erroffset);
    }
    return nullptr;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  // The constructor is private, which rules out make_shared. From here the Regex owns code and
  // frees it in its destructor.
  std::shared_ptr<Regex> re(new Regex());
  re->pattern_ = std::string(pattern);
  re->code_ = code;
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  re->captures_ = static_cast<int>(count);
  return re;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::search(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  MatchData data(code);
  if (!data.md) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.md,
                       match_context());
  return rc >= 0;
}

std::optional<Regex::Match> Regex::find_first(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  MatchData data(code);
  if (!data.md) return std::nullopt;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.md,
                             match_context());
  if (rc < 0) return std::nullopt;
  return read_match(subject, data.md, rc, captures_);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  auto* code = static_cast<pcre2_code*>(code_);
  MatchData data(code);
  if (!data.md) return out;
  auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  size_t len = subject.size();
  size_t start = 0;
  uint32_t flags = 0;
  // The bound includes len so that an empty match at the end, or in an empty subject, is found.
  // With a* on "baa": [0,0] matches, the retry at 0 for a non-empty match fails, start moves to 1,
  // [1,3] matches, then [3,3], and the failed retry at the end stops the loop.
  while (start <= len) {
    int rc = pcre2_match(code, subj, len, start, flags, data.md, match_context());
    if (rc == PCRE2_ERROR_NOMATCH && flags != 0) {
      // An empty match here already: move on by one character.
      flags = 0;
      if (start >= len) break;
      // Steps over the whole character, since a start offset inside a multi-byte sequence is not a
      // valid place to resume.
      start += decode_utf8_at(subject, start).size;
      continue;
    }
    if (rc < 0) break;  // no match, or a limit reached
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    out.push_back(read_match(subject, data.md, rc, captures_));
    start = ov[1];
    // After an empty match, the next try must be non-empty and begin at this same offset;
    // otherwise the same empty match would be returned forever.
    flags = (ov[0] == ov[1]) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  return out;
}

}  // namespace kelvora::services
