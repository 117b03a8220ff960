// Reads on the read connection, and statement parameters rendered for log lines.
#include <algorithm>
#include <string>

#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/db/db_core.hpp"

namespace vilmep {

namespace db_internal {

// The returned guard keeps read_op_lock_ held for the caller's whole read. Reads therefore run one
// at a time, and close_now, which takes the same lock, cannot close the read connection under a
// query.
aio::Awaitable<aio::Semaphore::Guard> Core::begin_read() {
  check_open();
  bind_loop();
  auto held = co_await read_op_lock_.acquire();
  co_await ensure_read_conn();
  co_return held;
}

// The named local holds the read lock until the coroutine ends; dropping it would release the lock
// before the query runs.
aio::Awaitable<std::optional<Row>> Core::fetch_one(std::string sql, Params params) {
  auto reading = co_await begin_read();
  try {
    co_return co_await read_conn_->fetch_one(std::move(sql), std::move(params));
  } catch (const sqlite::Error& e) {
    // raise_damaged does not return, so the bare throw below passes on only errors that are not
    // damage.
    if (is_damage_error(e)) raise_damaged(e.what());
    throw;
  }
}

aio::Awaitable<std::vector<Row>> Core::fetch_all(std::string sql, Params params) {
  auto reading = co_await begin_read();
  try {
    co_return co_await read_conn_->fetch_all(std::move(sql), std::move(params));
  } catch (const sqlite::Error& e) {
    if (is_damage_error(e)) raise_damaged(e.what());
    throw;
  }
}

}  // namespace db_internal

namespace {

// Entries of one parameter list that are rendered; more_suffix only counts the rest.
constexpr std::size_t kSanitizeLimit = 50;

// The literal form of one parameter value, a blob replaced by its length.
std::string literal(const sqlite::Value& v) {
  switch (v.type()) {
    case sqlite::Type::kNull:
      return "None";
    case sqlite::Type::kInteger:
      return std::to_string(v.as_int());
    case sqlite::Type::kReal:
      return text::float_repr(v.as_real());
    case sqlite::Type::kText:
      return text::py_repr(v.as_text());
    case sqlite::Type::kBlob:
      // A blob of 3 bytes is rendered from the text <bytes:3>, so its content stays out of the
      // log.
      return text::py_repr("<bytes:" + std::to_string(v.as_blob().size()) + ">");
  }
  return "None";
}

// With 53 entries this gives " ... +3 more"; with 50 or fewer, nothing.
std::string more_suffix(std::size_t count) {
  if (count <= kSanitizeLimit) return "";
  return " ... +" + std::to_string(count - kSanitizeLimit) + " more";
}

}  // namespace

std::string DB::sanitize_params(const Params& params) {
  try {
    if (params.is_none()) return "None";
    if (params.is_named()) {
      const Params::Named& named = params.named();
      // A later entry under the same name replaces the earlier one in its place.
      std::vector<std::pair<std::string, const sqlite::Value*>> kept;
      // The limit counts entries before equal names are merged: a=1, b=2, a=3 uses up three of
      // them and prints a with 3, then b with 2.
      for (std::size_t i = 0; i < std::min(named.size(), kSanitizeLimit); ++i) {
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const auto& e) { return e.first == named[i].first; });
        if (same != kept.end()) {
          same->second = &named[i].second;
        } else {
          kept.emplace_back(named[i].first, &named[i].second);
        }
      }
      std::string out = "{";
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::py_repr(kept[i].first) + ": " + literal(*kept[i].second);
      }
      return out + "}" + more_suffix(named.size());
    }
    const std::vector<sqlite::Value>& values = params.positional();
    std::string out = "[";
    for (std::size_t i = 0; i < std::min(values.size(), kSanitizeLimit); ++i) {
      if (i > 0) out += ", ";
      out += literal(values[i]);
    }
    return out + "]" + more_suffix(values.size());
  } catch (...) {
    // A value that cannot be rendered must not replace the failure being logged, so only a cancel
    // leaves this function.
    aio::rethrow_if_cancelled();
    return "<unprintable-params>";
  }
}

}  // namespace vilmep
