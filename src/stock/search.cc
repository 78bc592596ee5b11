/*
 * Fans one search out to the chosen stock sources and folds their answers into one list.
 * `stock_search` runs the fan-out and turns the hits into JSON; the fan-out picks catalogue rows,
 * starts a pool job for each and then awaits the jobs in row order. Each job calls
 * `search_stock_provider` and leaves its outcome in a shared `SourceJob`, under that record's
 * mutex. A failing or late source costs its own hits, and its text is reported just when no source
 * found anything.
 */
#include "stock/search.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/util.h"
#include "core/stock_catalogue.h"
#include "stock/archive.h"
#include "stock/nasa.h"
#include "stock/openverse.h"
#include "stock/pexels.h"
#include "stock/pixabay.h"
#include "stock/wikimedia.h"
#include "stock/sources.h"

namespace rb {
namespace {

constexpr std::string_view kLogTarget = "reelbinder_lib::providers::stock";

// One source's search as a pool job. Shared between the job and the fan-out;
// the job keeps it alive past the fan-out when it has to.
struct SourceJob {
  std::string id;
  CancelToken cancel;
  // Guards `finished`, `answer` and `fault`. `id` is set before the job starts and not changed
  // after, so both sides read it without the lock.
  std::mutex mu;
  std::condition_variable finished_cv;
  bool finished = false;
  // No value means the search threw, and `fault` says how. A held failure is the source's own
  // error, a held list its hits.
  std::optional<Result<std::vector<StockItem>>> answer;
  std::string fault;  // how a job that threw ended
};

// Runs the search without the lock and takes it just to publish. `finished` is set in the same
// locked step as the outcome, so a waiter that sees it also sees `answer` and `fault`. The
// lambda's own `shared_ptr` keeps the record alive if the fan-out has already returned.
void StartJob(const std::shared_ptr<SourceJob>& job, StockProviderContext context,
              StockSearchParams params) {
  ElasticPool::Tasks().Submit([job, context = std::move(context), params = std::move(params)] {
    std::optional<Result<std::vector<StockItem>>> answer;
    std::string fault;
    // An exception must not skip the publishing below: `finished` would stay false and the fan-out
    // would wait out the whole deadline.
    try {
      answer = search_stock_provider(context, job->id, params);
    } catch (...) {
      fault = DescribeJobFault(std::current_exception());
    }
    std::lock_guard lock(job->mu);
    job->answer = std::move(answer);
    job->fault = std::move(fault);
    job->finished = true;
    job->finished_cv.notify_all();
  });
}

// The rows to search, in the request's order (an id given twice is taken
// twice), or the default rows searched when none is named.
std::vector<StockSourceInfo> ChooseRows(const AppContext& app, const StockSearchRequest& request) {
  const bool videos = request.kind == "video";
  std::vector<StockSourceInfo> rows;
  if (!request.sources.empty()) {
    // Unknown ids and sources without the wanted kind are dropped silently. Keys are not checked
    // here; a named row with no stored key is passed over later, when the jobs are started.
    for (const std::string& id : request.sources) {
      auto row = stock_source_by_id(id);
      if (row && (videos ? row->videos : row->images)) rows.push_back(*row);
    }
  } else {
    for (const StockSourceInfo& row : default_stock_sources(app.keys, request.kind)) {
      if (row.searched_by_default) rows.push_back(row);
    }
  }
  return rows;
}

// Takes the first hit of every list, then every second hit, and so on, skipping lists that have
// run out: [a1, a2, a3] and [b1, b2] give a1, b1, a2, b2, a3.
std::vector<StockItem> MergeInTurns(std::vector<std::vector<StockItem>> lists) {
  std::size_t longest = 0;
  for (const auto& list : lists) longest = std::max(longest, list.size());
  std::vector<StockItem> merged;
  for (std::size_t k = 0; k < longest; ++k) {
    for (auto& list : lists) {
      if (k < list.size()) merged.push_back(std::move(list[k]));
    }
  }
  return merged;
}

}  // namespace

const RecordSpec<StockSearchRequest>& StockSearchRequest::Spec() {
  static const RecordSpec<StockSearchRequest> spec(
      "StockSearchRequest", {
                                Defaulted("sources", &StockSearchRequest::sources),
                                Required("kind", &StockSearchRequest::kind),
                                Required("query", &StockSearchRequest::query),
                                Required("aspectRatio", &StockSearchRequest::aspectRatio),
                                Defaulted("page", &StockSearchRequest::page),
                                Defaulted("jobTag", &StockSearchRequest::jobTag),
                            });
  return spec;
}

// Ids match exactly. A source added to the catalogue needs a branch here as well, or its job
// answers with the unknown-source error.
Result<std::vector<StockItem>> search_stock_provider(const StockProviderContext& context,
                                                     std::string_view source_id,
                                                     const StockSearchParams& params) {
  if (source_id == "pexels") return search_pexels(context, params);
  if (source_id == "pixabay") return search_pixabay(context, params);
  if (source_id == "openverse") return search_openverse(context, params);
  if (source_id == "wikimedia") return search_wikimedia(context, params);
  if (source_id == "nasa") return search_nasa(context, params);
  if (source_id == "archive") return search_archive(context, params);
  return Fail(fmt::format("unknown stock source: {}", source_id));
}

Result<std::vector<StockItem>> search_stock_sources(const AppContext& app,
                                                    const StockSearchRequest& request,
                                                    std::chrono::nanoseconds deadline_after,
                                                    const CancelToken& cancel) {
  const std::vector<StockSourceInfo> rows = ChooseRows(app, request);
  if (rows.empty()) {
    return Fail(fmt::format(
        "no stock source is set up for {}s — the free archives should always be              "
        "available, so this usually means the source id was not recognised",
        request.kind));
  }
  // Fixed by the choice, before any key is read: a row skipped for its key
  // still counts.
  const std::uint32_t per_page = rows.size() == 1 ? 24 : 12;
  // Pages count from 1; a missing page and 0 both mean the first.
  const std::uint32_t page = request.page.value_or(0) == 0 ? 1 : *request.page;

  std::vector<std::shared_ptr<SourceJob>> jobs;
  for (const StockSourceInfo& row : rows) {
    StockSearchParams params;
    params.query = request.query;
    params.kind = request.kind;
    params.aspect_ratio = request.aspectRatio;
    params.per_page = per_page;
    params.page = page;
    if (row.key_name) {
      auto key = keychain_read(app.keys, *row.key_name);
      // A row whose key cannot be read gets no job and no error line. If that leaves no jobs at
      // all, the result is an empty list, not a failure.
      if (!key) continue;
      params.key = std::move(*key);
    }
    auto job = std::make_shared<SourceJob>();
    job->id = std::string(row.id);
    jobs.push_back(job);
    StartJob(job, StockProviderContext{app.bases, job->cancel, app.environment.certificates}, std::move(params));
  }
  const auto deadline = app.clock->SteadyNow() + deadline_after;

  // A cancel stops every source and wakes the wait below at once.
  CancelCallback follow(cancel, [jobs] {
    for (const auto& job : jobs) {
      job->cancel.Cancel();
      // The waiter checks `cancel` and goes to sleep under this lock, so a notify made while
      // holding it cannot fall between the two and be lost.
      std::lock_guard lock(job->mu);
      job->finished_cv.notify_all();
    }
  });

  std::vector<std::vector<StockItem>> lists;
  std::vector<std::string> error_lines;
  for (const auto& job : jobs) {
    std::unique_lock lock(job->mu);
    bool missed = false;
    for (;;) {
      // Looked at before the deadline: a job that finished while an earlier one was being awaited
      // still counts, even if the deadline has passed since.
      if (job->finished) break;
      if (cancel.IsCancelled()) return Fail("cancelled");
      const auto now = app.clock->SteadyNow();
      if (now >= deadline) {
        missed = true;
        break;
      }
      // Short slices: the clock may be one that moves without waking anyone.
      job->finished_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, std::chrono::milliseconds(20)));
    }
    if (missed) {
      job->cancel.Cancel();
      Log(LogLevel::kWarn, kLogTarget,
          fmt::format("stock search: {} missed the {}s deadline", job->id,
                      kStockSearchDeadlineSecs));
      error_lines.push_back(
          fmt::format("{}: took longer than {} s", job->id, kStockSearchDeadlineSecs));
      continue;
    }
    if (!job->answer) {
      error_lines.push_back(fmt::format("{}: search did not finish ({})", job->id, job->fault));
    } else if (!*job->answer) {
      error_lines.push_back(fmt::format("{}: {}", job->id, job->answer->error().message));
    } else {
      std::vector<StockItem> list = std::move(**job->answer);
      for (StockItem& item : list) item.source = job->id;
      lists.push_back(std::move(list));
    }
  }

  std::vector<StockItem> merged = MergeInTurns(std::move(lists));
  // One source with hits hides the errors of the others. An empty result with at least one error
  // fails with all lines joined by "; ", while an empty result without errors is a success.
  if (merged.empty() && !error_lines.empty()) {
    std::string text = error_lines.front();
    for (std::size_t i = 1; i < error_lines.size(); ++i) text += "; " + error_lines[i];
    return Fail(std::move(text));
  }
  return merged;
}

Result<Json> stock_search(const AppContext& app, const StockSearchRequest& request) {
  auto merged = TRY(RaceCancelled(*app.cancels, request.jobTag, [&](const CancelToken& cancel) {
    return search_stock_sources(app, request, app.stock_search_deadline, cancel);
  }));
  // Starts as an array so that a search without hits answers [] and not null.
  Json out = Json::array();
  for (const StockItem& item : merged) out.push_back(StockItemJson(item));
  return out;
}

}  // namespace rb
