#include "matching/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx::matching {
namespace {

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextFree>;
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, JitStackFree>;

// PCRE2 rejects a null pointer even with length 0, which an empty
// string_view may carry.
PCRE2_SPTR Bytes(std::string_view text) {
  return reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
}

std::string EngineMessage(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int got = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (got < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
}

struct Compiled {
  explicit Compiled(CodePtr c) : code(std::move(c)) {}
  CodePtr code;
  // Set on every use, cleared by each sweep of a full cache: an entry still
  // clear at the next sweep has not been used in between and is dropped.
  std::atomic<bool> referenced{true};
  std::atomic<bool> limit_logged{false};
};

std::shared_ptr<Compiled> Compile(std::string_view pattern, bool caseless) {
  // DOLLAR_ENDONLY: "$" matches only at the very end, not also before a final
  // line break as Perl's default has it.
  uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
  if (caseless) options |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  CodePtr code(
      pcre2_compile(Bytes(pattern), pattern.size(), options, &error_code, &error_offset, nullptr));
  if (!code) throw RegexError(pattern, EngineMessage(error_code), error_offset);
  // Without a JIT (or for a pattern the JIT cannot take) pcre2_match falls
  // back to the interpreter by itself.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return std::make_shared<Compiled>(std::move(code));
}

// One match data block per thread, reused by every search: only whether a
// match exists is asked, so one pair of offsets is enough (with capture
// groups pcre2_match then answers 0, "ovector too small", which still means
// a match).
pcre2_match_data* ThreadMatchData() {
  thread_local MatchDataPtr data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

// Called by PCRE2 at the start of each JIT match. Returning null makes it use
// its 32 KiB default on the machine stack.
pcre2_jit_stack* ThreadJitStack(void* /*unused*/) {
  thread_local JitStackPtr stack(
      pcre2_jit_stack_create(kRegexJitStackStart, kRegexJitStackMax, nullptr));
  return stack.get();
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using PatternMap =
    std::unordered_map<std::string, std::shared_ptr<Compiled>, StringHash, std::equal_to<>>;

void WriteToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

RegexError::RegexError(std::string_view pattern, std::string engine_message, size_t offset)
    : Error("invalid regular expression \"" + std::string(pattern) + "\" at offset " +
            std::to_string(offset) + ": " + engine_message),
      pattern_(pattern),
      engine_message_(std::move(engine_message)),
      offset_(offset) {}

struct RegexCache::Impl {
  size_t capacity;
  MatchContextPtr match_context;

  mutable std::shared_mutex mutex;
  // Guarded by mutex; index 0 case-sensitive, 1 caseless.
  std::array<PatternMap, 2> patterns;

  std::mutex sink_mutex;
  LogSink sink;  // guarded by sink_mutex; empty means stderr

  std::shared_ptr<Compiled> Find(std::string_view pattern, bool caseless) const {
    std::shared_lock lock(mutex);
    const PatternMap& map = patterns[caseless ? 1 : 0];
    auto it = map.find(pattern);
    if (it == map.end()) return nullptr;
    it->second->referenced.store(true, std::memory_order_relaxed);
    return it->second;
  }

  std::shared_ptr<Compiled> Insert(std::string_view pattern, bool caseless,
                                   std::shared_ptr<Compiled> compiled) {
    std::unique_lock lock(mutex);
    PatternMap& map = patterns[caseless ? 1 : 0];
    // Another thread may have compiled the same pattern meanwhile.
    if (auto it = map.find(pattern); it != map.end()) return it->second;
    if (patterns[0].size() + patterns[1].size() >= capacity) Sweep();
    map.emplace(std::string(pattern), compiled);
    return compiled;
  }

  // REQUIRES: mutex held exclusively.
  void Sweep() {
    for (PatternMap& map : patterns) {
      std::erase_if(map, [](const auto& entry) {
        return !entry.second->referenced.exchange(false, std::memory_order_relaxed);
      });
    }
    // Everything was in use since the last sweep: drop arbitrary entries so
    // the bound holds.
    for (PatternMap& map : patterns) {
      while (!map.empty() && patterns[0].size() + patterns[1].size() >= capacity) {
        map.erase(map.begin());
      }
    }
  }

  void Log(std::string_view line) {
    LogSink current;
    {
      std::lock_guard lock(sink_mutex);
      current = sink;
    }
    if (current) {
      current(line);
    } else {
      WriteToStderr(line);
    }
  }
};

RegexCache::RegexCache(size_t capacity, uint32_t match_limit) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity == 0 ? 1 : capacity;
  impl_->match_context.reset(pcre2_match_context_create(nullptr));
  if (!impl_->match_context) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->match_context.get(), match_limit);
  pcre2_jit_stack_assign(impl_->match_context.get(), ThreadJitStack, nullptr);
}

RegexCache::~RegexCache() = default;

bool RegexCache::Search(std::string_view pattern, std::string_view subject, bool caseless) {
  std::shared_ptr<Compiled> compiled = impl_->Find(pattern, caseless);
  if (!compiled) compiled = impl_->Insert(pattern, caseless, Compile(pattern, caseless));

  const int rc = pcre2_match(compiled->code.get(), Bytes(subject), subject.size(), 0, 0,
                             ThreadMatchData(), impl_->match_context.get());
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // The match limit, the JIT stack or the heap ran out: the pattern
  // backtracks without bound on this subject. Treat it as no match rather
  // than fail the scan, and say so once per pattern.
  if (!compiled->limit_logged.exchange(true)) {
    impl_->Log("regular expression \"" + std::string(pattern) + "\" abandoned (" +
               EngineMessage(rc) + "); counted as no match");
  }
  return false;
}

void RegexCache::SetLogSink(LogSink sink) {
  std::lock_guard lock(impl_->sink_mutex);
  impl_->sink = std::move(sink);
}

size_t RegexCache::size() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->patterns[0].size() + impl_->patterns[1].size();
}

RegexCache& DefaultRegexCache() {
  static RegexCache cache;
  return cache;
}

bool RegexSearch(std::string_view pattern, std::string_view subject, bool caseless) {
  return DefaultRegexCache().Search(pattern, subject, caseless);
}

}  // namespace kx::matching
