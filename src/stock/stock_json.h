// Readers and encoders the Wikimedia, NASA and Internet Archive searches
// share, and the way their per-result follow-up requests run: one pool job
// each, all started before the first is awaited, awaited in order.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/pool.h"

namespace rb {

// Byte by byte: ASCII letters, digits and "-./_~" stay, every other byte
// becomes "%XX" (upper-case hex). The slash is kept, so a text with slashes
// keeps its path structure.
std::string encode_path_segment(std::string_view text);

// True when a "/"-separated segment of `text` is "." or "..": such a title or
// identifier from a peer would walk the request to another path of the host.
bool has_dot_segment(std::string_view text);

// The string elements of an array, in order; others skipped.
std::vector<std::string> json_text_items(const Json& array);

// A string as it is; an array's string elements joined by one blank; else "".
std::string json_text_or_list(const Json* value);

// A number as its value; a string read as a decimal float (0 when it does not
// read); anything else 0.
double json_number_or_text(const Json* value);

// Runs each piece of work as a pool job of its own, all started at once, and
// answers their results in the order given. A job that throws answers none.
template <typename T>
std::vector<std::optional<T>> RunFollowUps(std::vector<std::function<std::optional<T>()>> work) {
  std::vector<std::future<std::optional<T>>> pending;
  pending.reserve(work.size());
  for (auto& job : work) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    pending.push_back(promise->get_future());
    ElasticPool::Tasks().Submit([promise, job = std::move(job)] {
      try {
        promise->set_value(job());
      } catch (...) {
        promise->set_value(std::nullopt);
      }
    });
  }
  std::vector<std::optional<T>> results;
  results.reserve(pending.size());
  for (auto& future : pending) results.push_back(future.get());
  return results;
}

}  // namespace rb
