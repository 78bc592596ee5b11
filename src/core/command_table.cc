/*
 * Holds the rows of callable commands and turns a call's payload into checked arguments. The
 * constructor builds the rows without handlers; start-up then fills handlers into them and adds
 * record readers to a second list, looked up by record name. For a call, `ReadArgs` walks the
 * row's argument specs in order, sends each value through `ReadArgValue`, and stops at the first
 * fault. Values that pass land in `Args`, whose accessors fall back to an empty or zero value
 * instead of failing.
 */
#include "core/command_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace rb {
namespace {

using K = ArgKind;
constexpr auto I = RunKind::kInline;
constexpr auto T = RunKind::kTask;

// Rows keep string views of the names, keys and record names given here, so these must be literals
// or text that lives as long as the table. The order of a row's arguments decides which fault is
// reported when several are wrong.
std::vector<CommandEntry> BuildRows() {
  auto row = [](std::string_view name, RunKind run, std::vector<ArgSpec> args) {
    return CommandEntry{name, run, std::move(args), nullptr};
  };
  // Raw rows declare no arguments, because `ReadArgs` rejects a bytes payload at the first spec it
  // meets. The cap is in bytes: `64 << 20` is 67108864, matching the 64 MiB in its sentence.
  auto raw = [](std::string_view name, std::size_t cap_bytes, std::string_view too_large) {
    return CommandEntry{name, RunKind::kTask, {}, nullptr, RawBodyCap{cap_bytes, too_large}};
  };
  auto rec = [](std::string_view key, std::string_view record) {
    return ArgSpec{key, K::kRecord, record};
  };
  return {
      row("app_info", I, {}),
      row("log_frontend", I, {{"level", K::kText}, {"message", K::kText}}),
      row("log_frontend_error", I, {{"message", K::kText}}),
      row("keychain_status", T, {{"keys", K::kTextList}}),
      row("keychain_get", T, {{"key", K::kText}}),
      row("keychain_has", T, {{"key", K::kText}}),
      row("keychain_set", T, {{"key", K::kText}, {"value", K::kText}}),
      row("keychain_delete", T, {{"key", K::kText}}),
      row("visuals_cancel", I, {{"tag", K::kText}}),
      row("library_info", T, {}),
      row("library_set_root", T, {{"path", K::kOptionalText}, {"moveExisting", K::kFlag}}),
      row("project_save", T, {{"id", K::kText}, {"project", K::kJson}, {"summary", K::kJson}}),
      row("project_load", T, {{"id", K::kText}}),
      row("project_list", T, {}),
      row("project_delete", T, {{"id", K::kText}}),
      row("project_dir_path", T, {{"id", K::kText}}),
      row("project_render_path", T, {{"id", K::kText}, {"name", K::kText}}),
      row("video_frame", T, {{"path", K::kText}, {"atMs", K::kWholeNumber}}),
      row("visual_thumb", T, {{"path", K::kText}}),
      row("list_fonts", T, {}),
      row("support_info", T, {}),
      row("support_log_dir", I, {}),
      row("update_check", T, {}),
      row("update_download", T, {{"url", K::kText}, {"version", K::kText}}),
      row("update_install", I, {{"path", K::kText}}),
      row("render_check", T, {rec("req", "RenderRequest")}),
      row("render_missing_files", T, {{"paths", K::kTextList}}),
      row("render_video", T, {rec("req", "RenderRequest")}),
      row("render_subtitles", T, {{"scenes", K::kRecordList, "RenderScene"}, {"path", K::kText}}),
      row("render_cancel", I, {}),
      row("render_scratch_mp4", I, {}),
      row("gpu_status", T, {{"refresh", K::kFlag}}),
      row("gpu_set_preference", T, {{"preference", K::kText}}),
      row("tts_synthesize", T, {rec("req", "TtsRequest")}),
      row("tts_list_voices", T, {}),
      row("tts_provider_settings", T, {{"provider", K::kText}}),
      row("tts_provider_models", T, {{"provider", K::kText}}),
      row("tts_provider_voices", T,
          {{"provider", K::kText}, {"refresh", K::kOptionalFlag}, {"model", K::kOptionalText}}),
      row("ai33_clone_create", T, {{"name", K::kText}, {"audioPath", K::kText}}),
      row("ai33_clone_delete", T, {{"voiceId", K::kText}}),
      row("zuno_clone_status", T, {}),
      row("zuno_clone_load", T, {{"model", K::kOptionalText}}),
      row("zuno_clone_save", T,
          {{"name", K::kText}, {"audioPath", K::kOptionalText}, {"storeVoice", K::kOptionalText},
           {"model", K::kOptionalText}}),
      row("zuno_clone_delete", T, {{"voiceId", K::kText}, {"model", K::kOptionalText}}),
      row("zuno_clone_download", T, {{"model", K::kText}, {"allVoices", K::kOptionalFlag}}),
      row("zuno_clone_download_presets", T, {{"model", K::kOptionalText}}),
      row("audio_silences", T, {{"path", K::kText}, {"minMs", K::kWholeNumber}}),
      row("audio_slice", T, {rec("req", "AudioSliceRequest")}),
      row("audio_probe", T, {{"path", K::kText}}),
      row("audio_import", T, {{"projectId", K::kText}, {"srcPath", K::kText}}),
      row("whisper_transcribe", T, {rec("req", "TranscribeRequest")}),
      row("whisper_align", T, {rec("req", "WhisperAlignRequest")}),
      row("sync_write_sheet", T, {{"dir", K::kText}, {"folder", K::kText}, {"files", K::kObject}}),
      row("sync_read_cues", T, {{"path", K::kText}}),
      row("sync_folder_media", T, {{"dir", K::kText}}),
      row("list_music", I, {}),
      row("allow_music_file", I, {{"path", K::kText}}),
      row("sfx_library_dir", I, {}),
      row("script_read", T, {{"path", K::kText}}),
      row("ollama_list_models", T, {}),
      row("llm_screen_text", T, {rec("req", "ScreenTextRequest")}),
      row("llm_whiteboard_brief", T, {rec("req", "WhiteboardBriefRequest")}),
      row("llm_whiteboard_plan", T, {rec("req", "WhiteboardPlanRequest")}),
      row("llm_write_heading", T, {rec("req", "HeadingRequest")}),
      row("llm_write_hook", T, {rec("req", "HookRequest")}),
      row("llm_revise_shots", T, {rec("req", "ReviseRequest")}),
      row("vision_find_things", T, {rec("req", "VisionRequest")}),
      row("llm_key_plan", T,
          {{"provider", K::kText}, {"model", K::kOptionalText}, {"probeNow", K::kFlag}}),
      row("llm_director_plan", T, {rec("query", "DirectorPlanQuery")}),
      row("llm_story_bible", T, {rec("req", "BibleRequest")}),
      row("llm_direct_scenes", T, {rec("req", "DirectRequest")}),
      row("llm_generate_visuals", T, {rec("req", "GenerateVisualsRequest")}),
      row("image_prompt_preview", T, {rec("req", "ImageGenRequest")}),
      row("image_generate", T, {rec("req", "ImageGenRequest")}),
      row("image_list_models", T, {{"provider", K::kText}}),
      row("reelbinder_image_check", T, {}),
      row("reference_import", T,
          {{"projectId", K::kText}, {"srcPath", K::kText}, {"name", K::kText}}),
      row("reference_remove", T, {{"projectId", K::kText}, {"path", K::kText}}),
      row("media_import", T, {{"projectId", K::kText}, {"srcPath", K::kText}}),
      row("visual_import", T,
          {{"projectId", K::kText}, {"sceneId", K::kText}, {"srcPath", K::kText}}),
      row("stock_search", T, {rec("req", "StockSearchRequest")}),
      row("stock_pick", T, {rec("req", "StockPickRequest")}),
      row("stock_sources", I, {{"kind", K::kText}}),
      raw("graphic_frame", std::size_t{64} << 20, "frame is larger than 64 MiB"),
      raw("graphic_sound", std::size_t{256} << 20, "the drawing sound is larger than 256 MiB"),
      row("graphic_finish", T,
          {{"projectId", K::kText}, {"sceneId", K::kText}, {"job", K::kText},
           {"fps", K::kSmallWholeNumber}, {"keep", K::kOptionalTextList},
           {"alpha", K::kOptionalFlag}}),
      row("graphic_discard", T, {{"job", K::kText}}),
      row("character_file_read", T, {{"path", K::kText}}),
      row("character_file_save", T, {{"path", K::kText}, {"text", K::kText}}),
      row("avatar_voice", T,
          {{"path", K::kText}, {"sourceInMs", K::kWholeNumber}, {"durationMs", K::kWholeNumber},
           {"fps", K::kSmallWholeNumber}}),
      row("capcut_status", T, {}),
      row("capcut_export", T, {rec("req", "CapCutExportRequest")}),
  };
}

// For these kinds a missing key and an explicit null mean the same: not given.
bool IsOptional(ArgKind kind) {
  return kind == K::kOptionalText || kind == K::kOptionalFlag || kind == K::kOptionalTextList;
}

// The record reader's type for a typed kind; null for the kinds taken as they
// are (kJson, kObject) and for records, which have readers of their own.
const ValueType* ValueTypeOf(ArgKind kind) {
  // Static because callers receive pointers to these, and because the list type points at the text
  // type as its element.
  static const ValueType kTextType{ValueKind::kText, false, nullptr, nullptr};
  static const ValueType kBoolType{ValueKind::kBool, false, nullptr, nullptr};
  static const ValueType kU64Type{ValueKind::kU64, false, nullptr, nullptr};
  static const ValueType kU32Type{ValueKind::kU32, false, nullptr, nullptr};
  static const ValueType kTextListType{ValueKind::kList, false, &kTextType, nullptr};
  // An optional kind shares the type of its required form; `ReadArgValue` has dealt with a missing
  // or null value before it asks for the type.
  switch (kind) {
    case K::kText:
    case K::kOptionalText:
      return &kTextType;
    case K::kFlag:
    case K::kOptionalFlag:
      return &kBoolType;
    case K::kWholeNumber:
      return &kU64Type;
    case K::kSmallWholeNumber:
      return &kU32Type;
    case K::kTextList:
    case K::kOptionalTextList:
      return &kTextListType;
    case K::kJson:
    case K::kObject:
    case K::kRecord:
    case K::kRecordList:
      return nullptr;
  }
  return nullptr;
}

// A record kind nobody bound a reader for (a table made without the
// assembly): only its outer shape is checked.
Result<std::any> CheckShape(const Json& value, std::string_view record) {
  // The empty `std::any` means the value passed but no typed record exists, so `Args::Record`
  // finds nothing for it. An array passes as well as an object, and the fields inside are not
  // looked at: `{}` passes, while a string or number is refused.
  if (value.is_object() || value.is_array()) return std::any();
  return Fail(InvalidTypeText(value, fmt::format("struct {}", record)));
}

Result<std::any> ReadRecordArg(const Json& value, ArgKind kind, std::string_view record,
                               const CommandTable& table) {
  const RecordReader* reader = table.FindRecord(record);
  if (kind == K::kRecord) return reader ? reader->one(value) : CheckShape(value, record);
  // Must come before the list reader: the one made by `ReaderOfChecker` iterates whatever it is
  // given and relies on this check to know it is an array.
  if (!value.is_array()) return Fail(InvalidTypeText(value, "a sequence"));
  if (reader) return reader->list(value);
  // The first bad item ends the check with its fault; an empty array passes.
  for (const Json& item : value) TRY(CheckShape(item, record));
  return std::any();
}

// One argument value checked and read by its kind; a record's read value goes
// to `record_out`.
Result<Json> ReadArgValue(std::string_view command, std::string_view key, const Json* value,
                          ArgKind kind, std::string_view record, const CommandTable& table,
                          std::any* record_out) {
  // A null pointer means the key was missing from the payload, which is different from a JSON null
  // and has its own wording for required kinds.
  if (value == nullptr) {
    if (IsOptional(kind)) return Json();  // not given
    return Fail(fmt::format("command {} missing required key {}", command, key));
  }
  const Json& v = *value;
  // A `kJson` argument accepts null as a real value. For the other required kinds null goes on to
  // the checks below, like any other value.
  if (v.is_null() && (IsOptional(kind) || kind == K::kJson)) return Json();
  // Typed kinds end here, so the switch below sees just the kinds taken as they are and the
  // records.
  if (const ValueType* type = ValueTypeOf(kind)) return ReadValue(v, *type);
  switch (kind) {
    case K::kObject:
      if (!v.is_object()) return Fail(InvalidTypeText(v, "a map"));
      return v;
    case K::kRecord:
    case K::kRecordList: {
      // A record is kept twice: the typed form goes to `record_out`, and the JSON is returned so
      // that `Args::Value` works for it too.
      std::any read = TRY(ReadRecordArg(v, kind, record, table));
      if (record_out != nullptr) *record_out = std::move(read);
      return v;
    }
    // In practice this is `kJson`, which takes a value of any shape.
    default:
      return v;
  }
}

RecordReader ReaderOfChecker(RecordChecker checker) {
  // Both functions hold the one checker through a shared pointer, so copying the reader does not
  // copy the checker or any state it carries.
  auto shared = std::make_shared<RecordChecker>(std::move(checker));
  return RecordReader{
      [shared](const Json& value) -> Result<std::any> {
        TRY_VOID((*shared)(value));
        return std::any();
      },
      [shared](const Json& value) -> Result<std::any> {
        // Items are checked in order up to the first fault. `ReadRecordArg` has already made sure
        // that the value is an array.
        for (const Json& item : value) TRY_VOID((*shared)(item));
        return std::any();
      },
  };
}

}  // namespace

CommandTable::CommandTable() : entries_(BuildRows()) {}

// The pointer leads into `entries_`, which does not grow after construction, so it stays valid
// while the table lives in place. `Bind` changes the entry itself, so a handler bound later is
// seen through it.
const CommandEntry* CommandTable::Find(std::string_view name) const {
  for (const CommandEntry& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void CommandTable::Bind(std::string_view name, Handler handler) {
  // Passing no arrival step also clears one set by an earlier binding of the same name.
  Bind(name, std::move(handler), nullptr);
}

void CommandTable::Bind(std::string_view name, Handler handler, Arrival arrival) {
  for (CommandEntry& entry : entries_) {
    if (entry.name == name) {
      entry.handler = std::move(handler);
      entry.arrival = std::move(arrival);
      return;
    }
  }
  // A string view need not end in a zero byte, so its length is passed along with the text.
  std::fprintf(stderr, "binding a handler to unknown command %.*s\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

void CommandTable::BindRecordReader(std::string_view record, RecordReader reader) {
  for (auto& [name, existing] : records_) {
    if (name == record) {
      existing = std::move(reader);
      return;
    }
  }
  // The list stores the view and not a copy of the name, so the name's text must outlive the
  // table. Adding an entry can move the others, so a pointer from `FindRecord` must not be kept
  // across a later bind.
  records_.emplace_back(record, std::move(reader));
}

void CommandTable::BindRecord(std::string_view record, RecordChecker checker) {
  BindRecordReader(record, ReaderOfChecker(std::move(checker)));
}

void CommandTable::BindRecordShape(std::string_view record) {
  // A full reader must not be replaced by the weaker shape check, whichever was bound first. A
  // full reader bound after this one does replace it.
  if (FindRecord(record) != nullptr) return;
  // The name is captured as a view as well, and is used in the fault text whenever the check runs.
  BindRecord(record, [record](const Json& value) -> Result<void> {
    TRY(CheckShape(value, record));
    return Ok();
  });
}

const RecordReader* CommandTable::FindRecord(std::string_view record) const {
  for (const auto& [name, reader] : records_) {
    if (name == record) return &reader;
  }
  return nullptr;
}

std::vector<std::string_view> CommandTable::UnboundRecords() const {
  std::vector<std::string_view> unbound;
  for (const CommandEntry& entry : entries_) {
    for (const ArgSpec& spec : entry.args) {
      if (spec.kind != K::kRecord && spec.kind != K::kRecordList) continue;
      if (FindRecord(spec.record) != nullptr) continue;
      // Several rows can share a record: `RenderRequest` is used by `render_check` and
      // `render_video` but is listed once, at its first use.
      if (std::find(unbound.begin(), unbound.end(), spec.record) == unbound.end()) {
        unbound.push_back(spec.record);
      }
    }
  }
  return unbound;
}

Result<Json> CheckArgValue(std::string_view command, std::string_view key, const Json* value,
                           ArgKind kind, std::string_view record, const CommandTable& table) {
  // With nowhere to put the record, it is still read in full for its faults and then dropped.
  return ReadArgValue(command, key, value, kind, record, table, nullptr);
}

// Take `tts_provider_voices` called with `{"provider": "a", "refresh": null}`. `provider` is read
// as text and stored; `refresh` passes as null but is not stored, and neither is the missing
// `model`. The handler then gets false from `Has("refresh")` and `Has("model")`.
Result<Args> CommandTable::ReadArgs(const CommandEntry& entry, const CommandCall& call) const {
  Args args;
  const bool raw = std::holds_alternative<RawBody>(call.payload);
  const Json* object = nullptr;
  if (!raw) {
    const Json& payload = std::get<Json>(call.payload);
    // Any other JSON payload leaves `object` null, so each key counts as missing: a row with a
    // required argument fails, and a row without arguments still passes.
    if (payload.is_object()) object = &payload;
  }
  for (const ArgSpec& spec : entry.args) {
    auto wrap = [&](const std::string& reason) {
      return Error(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, entry.name,
                               reason));
    };
    // Tested inside the loop, so a bytes payload is refused when the row has arguments and
    // accepted when it has none, as the raw rows need.
    if (raw) {
      return Fail(wrap(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload",
          entry.name, spec.key)));
    }
    const Json* value = nullptr;
    if (object != nullptr) {
      // Lookup goes from spec to payload, so extra keys in the payload are ignored without a
      // fault.
      auto it = object->find(std::string(spec.key));
      if (it != object->end()) value = &*it;
    }
    std::any record;
    auto checked =
        ReadArgValue(entry.name, spec.key, value, spec.kind, spec.record, *this, &record);
    if (!checked) return Fail(wrap(checked.error().message));
    // A null given to a `kJson` argument counts as given and is stored, so `Has` is true for it; a
    // null for an optional kind is left out.
    const bool given = value != nullptr && !(value->is_null() && IsOptional(spec.kind));
    if (given) args.Set(spec.key, std::move(*checked));
    // Stays empty for kinds that are not records and for records that were merely checked, so
    // nothing is stored for those.
    if (record.has_value()) args.SetRecord(spec.key, std::move(record));
  }
  return args;
}

// --- Args -------------------------------------------------------------------

const Json* Args::Find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Json& Args::Value(std::string_view key) const {
  // Static so that the returned reference stays valid after the call when the key is absent.
  static const Json kNull;
  const Json* v = Find(key);
  return v ? *v : kNull;
}

std::string Args::Text(std::string_view key) const {
  const Json* v = Find(key);
  // Absent and empty text look alike here; `OptionalText` tells them apart.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> Args::OptionalText(std::string_view key) const {
  const Json* v = Find(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool Args::Flag(std::string_view key) const {
  const Json* v = Find(key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> Args::OptionalFlag(std::string_view key) const {
  const Json* v = Find(key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::uint64_t Args::WholeNumber(std::string_view key) const {
  const Json* v = Find(key);
  // Zero stands for an absent key as well as for a given 0. A number not held as unsigned in the
  // JSON value also reads as 0.
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

std::uint32_t Args::SmallWholeNumber(std::string_view key) const {
  // The cast keeps the low 32 bits, so 4294967297 would come out as 1. The range has to be settled
  // when the argument is read, which is why the key's row must use `kSmallWholeNumber`.
  return static_cast<std::uint32_t>(WholeNumber(key));
}

std::vector<std::string> Args::TextList(std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = Find(key);
  if (v && v->is_array()) {
    // Items are taken as text without a check, relying on the list having been read as a text list
    // beforehand.
    for (const Json& item : *v) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> Args::OptionalTextList(std::string_view key) const {
  // Separates a list that was not given from one given empty, which `TextList` alone answers
  // alike.
  if (!Has(key)) return std::nullopt;
  return TextList(key);
}

std::optional<std::string> CommandContext::Header(std::string_view lower_name) const {
  if (headers == nullptr) return std::nullopt;
  for (const auto& [header_name, value] : *headers) {
    // The comparison is exact, so the caller must pass the name in lower case. When a header
    // occurs twice, the first one wins.
    if (header_name == lower_name) return value;
  }
  return std::nullopt;
}

}  // namespace rb
