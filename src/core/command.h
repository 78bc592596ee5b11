// The command layer's types: one call of the interface (CommandCall), its
// one-shot answer (Responder), the argument kinds and the arguments a handler
// receives once they have been read and checked.
//
// Handlers have one shape, Result<Json>(CommandContext&, const Args&). They
// never format the wire envelope and never touch the window; every service
// they use (key store, clock, outside service addresses, companion folder,
// render state, cancel registry, asset-scope grants, events, resource folder)
// comes through the services context, AppContext, never through a global.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "core/json.h"
#include "core/service_bases.h"

namespace rb {

class CacheShelf;
class CancelRegistry;
class Clock;
class CommandTable;
class Folders;
class KeyStore;
class RenderState;

// The web view's asset scheme scope: folders and files granted at run time.
// Thread-safe.
class AssetScope {
 public:
  enum class Depth { kRecursive, kOneLevel };
  virtual ~AssetScope() = default;
  // Failure: the framework's reason, worded by the caller.
  virtual Result<void> AllowDirectory(const std::filesystem::path& dir, Depth depth) = 0;
  virtual Result<void> AllowFile(const std::filesystem::path& file) = 0;
};

// Events to the interface ("render://progress", ...). Thread-safe.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view event, const Json& payload) = 0;
};

// The services context: everything a handler may use of the program and the
// outside world. Built once by the program's assembly (src/startup) for the
// window and reelbinder-invoke, and by the test fixture with fakes. Outlives
// every call; the pointed-to services are thread-safe.
struct AppContext {
  std::shared_ptr<KeyStore> keys;
  Clock* clock = nullptr;
  // The data root, the library folder and the workspace (core/settings.h).
  std::shared_ptr<Folders> folders;
  // What start-up read of the process environment.
  ProcessEnvironment environment;
  // The subsystems' caches that last as long as the program
  // (core/cache_shelf.h); core never looks inside them.
  std::shared_ptr<CacheShelf> caches;
  ServiceBases bases;
  // The folder of the companion executables ("ffmpeg", "tts-sidecar").
  std::filesystem::path companion_dir;
  // Where the encoder choice looks for GPUs, and the render node VA-API
  // encodes open. Only tests move them, to a fake tree and a fake node.
  std::filesystem::path drm_root = "/sys/class/drm";
  std::string render_node = "/dev/dri/renderD128";
  // The render subsystem's state (render/render_state.h); core never looks
  // inside it.
  RenderState* render_state = nullptr;
  // Whether a render is running; what core asks of the render state.
  std::function<bool()> render_running;
  CancelRegistry* cancels = nullptr;
  AssetScope* asset_scope = nullptr;
  EventSink* events = nullptr;
  // The application's resource folder ("resources/music" lies below it);
  // empty when it cannot be resolved.
  std::filesystem::path resource_dir;
  // The table calls are dispatched against.
  const CommandTable* commands = nullptr;
  // How long a stock search waits for its sources, on `clock`'s monotonic
  // time; tests shorten it.
  std::chrono::nanoseconds stock_search_deadline = std::chrono::seconds(15);
  // The encoder choice's test encodes: how long each may run, and the least
  // the timed x264 test is given. Tests shorten them.
  std::chrono::nanoseconds encoder_test_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds encoder_cpu_test_floor = std::chrono::seconds(3);
  // The recording's measure for the word alignment (narration/voice_measure.h)
  // is stopped once it has delivered no samples for `voice_measure_stall`, or
  // once it has run that long plus `voice_measure_share` of the recording's
  // length: a decode ten times slower than real time is far past any machine's
  // load, a disk or file that stops is no reason to wait. Tests shorten them.
  std::chrono::nanoseconds voice_measure_stall = std::chrono::seconds(8);
  double voice_measure_share = 0.1;
};

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case
using RawBody = std::vector<std::uint8_t>;

// Answers one call exactly once; later answers are ignored. Thread-safe.
class Responder {
 public:
  using Sink = std::function<void(const Result<Json>&)>;
  Responder() = default;
  explicit Responder(Sink sink)
      : state_(std::make_shared<State>(std::move(sink))) {}
  void Answer(const Result<Json>& answer) const {
    if (state_ && !state_->answered.exchange(true)) state_->sink(answer);
  }
  bool answered() const { return state_ && state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  std::variant<Json, RawBody> payload = Json::object();
  Headers headers;
  Responder responder;
  AppContext* app = nullptr;
};

// The kind of one argument. Typed kinds are read by the record reader's value
// types (core/record_reader.h), the one type system behind arguments and
// record fields: text, flag, whole numbers and text lists are its kText,
// kBool, kU64, kU32 and lists of kText; a record is read by the reader bound
// to its name. kJson and kObject take the value as it is.
enum class ArgKind {
  kText,
  kOptionalText,
  kFlag,
  kOptionalFlag,
  kWholeNumber,       // u64
  kSmallWholeNumber,  // u32
  kTextList,
  kOptionalTextList,
  kJson,
  kObject,
  kRecord,      // read by the record reader named in ArgSpec::record
  kRecordList,  // a JSON array of such records
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};
};

// Arguments that have passed their checks, by key. An optional argument that
// was not given is absent. Accessors assume the table's kind for the key.
class Args {
 public:
  void Set(std::string_view key, Json value) { values_.emplace_back(std::string(key), std::move(value)); }
  // A record argument as its reader made it, beside its JSON value.
  void SetRecord(std::string_view key, std::any record) {
    records_.emplace_back(std::string(key), std::move(record));
  }
  // The record read for `key` by the argument reader, so a handler never
  // reads it again; null when the key is absent or its record is read as a
  // T by no reader (a shape-only record, or another type).
  template <typename T>
  const T* Record(std::string_view key) const {
    for (const auto& [k, record] : records_) {
      if (k != key) continue;
      if (const auto* held = std::any_cast<std::shared_ptr<const T>>(&record)) return held->get();
      return nullptr;
    }
    return nullptr;
  }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Json& Value(std::string_view key) const;  // null when absent
  std::string Text(std::string_view key) const;
  std::optional<std::string> OptionalText(std::string_view key) const;
  bool Flag(std::string_view key) const;
  std::optional<bool> OptionalFlag(std::string_view key) const;
  std::uint64_t WholeNumber(std::string_view key) const;
  std::uint32_t SmallWholeNumber(std::string_view key) const;
  std::vector<std::string> TextList(std::string_view key) const;
  std::optional<std::vector<std::string>> OptionalTextList(std::string_view key) const;

 private:
  const Json* Find(std::string_view key) const;
  std::vector<std::pair<std::string, Json>> values_;
  std::vector<std::pair<std::string, std::any>> records_;
};

// What a handler sees of its call besides the arguments.
struct CommandContext {
  std::string_view name;
  const Headers* headers = nullptr;
  const RawBody* raw_body = nullptr;  // only for raw-body calls
  AppContext* app = nullptr;
  // What the command's arrival step answered (CommandEntry::arrival), taken
  // on the dispatching thread as the call came in; empty without one.
  std::any arrival;
  // Request header by lower-case name; none when absent.
  std::optional<std::string> Header(std::string_view lower_name) const;
};

using Handler = std::function<Result<Json>(CommandContext&, const Args&)>;
// Runs inline as a task command's call comes in, before its task is queued:
// for what must hold from the moment of the call (a render's cancel token,
// which a cancel sent right after the call must reach).
using Arrival = std::function<std::any(AppContext&)>;

// Reads one record for the argument checks: answers the reader's first fault.
using RecordChecker = std::function<Result<void>(const Json&)>;
// Reads one record argument once for its handler: `one` answers a record (a
// std::shared_ptr<const T>, see Args::Record) or the reader's first fault,
// `list` the same for a JSON array of them (std::shared_ptr<const
// std::vector<T>>). An empty std::any: checked, nothing kept.
struct RecordReader {
  std::function<Result<std::any>(const Json&)> one;
  std::function<Result<std::any>(const Json&)> list;
};

}  // namespace rb
