/*
 * Creates a speech task on ai33 or genaipro, polls it until it names its audio, and downloads that
 * audio. Both services share one waiting loop, wait_for_task_audio, which gets the address and key
 * in a TaskPoll and a rule that reads the service's own answer format. The poll sorts failures
 * into misses, which the loop tries again, and fatal ones, which end it; the rule sees only
 * answers that parsed. The task must have been created and its id read before the wait can start,
 * and the download needs the address the wait returns. The loop's state is local to each call.
 */
#include "narration/task_tts.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/number_text.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/speech_services.h"

namespace rb {
namespace {

constexpr std::string_view kPrefixes[] = {"elevenlabs_", "minimax_", "clone_",    "edge_",
                                          "kokoro_",     "vbee_",    "fishaudio_"};
// Four misses in a row are borne; the fifth ends the wait.
constexpr std::uint32_t kMaxMisses = 4;
// Slept after an answer that says the task is not done; after a miss retry_backoff sets the wait
// instead.
constexpr std::chrono::seconds kPollPause{2};
// Fixed whatever the length of the text, where ai33's deadline grows with it through
// tts_timeout_secs.
constexpr std::uint64_t kGenaiproDeadlineSecs = 120;

// The function returned holds a reference to `app`, so it must not outlive it.
Sleeper ClockSleeper(const AppContext& app) {
  return [&app](std::chrono::nanoseconds d) { return app.clock->SleepFor(d, CancelToken::Never()); };
}

void Authorize(HttpRequest& request, const PollAuth& auth) {
  if (auth.kind == PollAuthKind::kXiApiKey) {
    request.WithHeader("xi-api-key", auth.key);
    request.credential_in_header = true;
  } else {
    request.WithHeader("Authorization", fmt::format("Bearer {}", auth.key));
  }
}

// The fallback covers a missing member and one that is not a string. An empty string is a string
// and comes back empty.
std::string TextOr(const Json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace

void WriteStderrLine(std::string_view line) {
  // A string_view need not end in a zero byte, so the length is passed along, as the int that
  // "%.*s" requires.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// With the engine "clone", "abc" becomes "clone_abc", while "edge_abc" stays as it is: a known
// prefix wins even when it names another engine.
std::string prefixed_voice_id(std::string_view id, std::string_view engine) {
  for (std::string_view prefix : kPrefixes) {
    if (id.starts_with(prefix)) return std::string(id);
  }
  return fmt::format("{}_{}", engine, id);
}

std::uint64_t tts_timeout_secs(std::string_view text) {
  // Whole-number division: 19 characters add nothing, 400 add 20 for 320 s, and from 6000 on the
  // answer stays at 600 s.
  return 300 + std::min<std::uint64_t>(CountChars(text) / 20, 300);
}

PollResult poll_tts_task(const AppContext& app, std::string_view label, const std::string& address,
                         const PollAuth& auth) {
  Result<HttpClient> client = http_client(app.environment.certificates, 30);
  // The `true` marks the failure as fatal. Where it is left out below, `fatal` keeps its default
  // of false and the failure counts as a miss.
  if (!client) return PollFailure{client.error().message, true};
  HttpRequest request = HttpRequest::Get(address);
  Authorize(request, auth);
  HttpResult<HttpResponse> answer =
      client->Send(request, CancelToken::Never(), JsonAnswerCap(label));
  // A refused answer is fatal, while any other failed send is a miss, so this test has to come
  // first.
  if (!answer && AnswerRefused(answer.error())) return PollFailure{answer.error().message, true};
  if (!answer) return PollFailure{fmt::format("{} poll failed: {}", label, error_chain_text(answer.error()))};
  if (!answer->IsSuccess()) {
    const int status = answer->status;
    // Too many requests (429) and server errors may pass, so they are misses: 503 gives fatal =
    // false. Any other bad status, such as 401 or 404, is fatal.
    const bool miss = status == 429 || (status >= 500 && status <= 599);
    return PollFailure{RedactedStatusMessage(label, status, answer->body, auth.key), !miss};
  }
  const std::string_view body = TrimWhiteSpace(answer->body);
  // An empty body, like one that does not parse below, is a miss: the next poll may bring a whole
  // answer.
  if (body.empty()) return PollFailure{fmt::format("{} poll came back empty", label)};
  Result<Json> parsed = ParseJson(body);
  if (!parsed) return PollFailure{fmt::format("{} poll parse failed: {}", label, parsed.error().message)};
  return std::move(*parsed);
}

Result<std::string> wait_for_task_audio(const AppContext& app, const TaskPoll& poll, const TaskRule& rule,
                                        const LineSink& lines) {
  // Measured on the steady clock, so a change of the system's time does not move the deadline.
  const auto started = app.clock->SteadyNow();
  const auto deadline = std::chrono::seconds(poll.deadline_secs);
  // Without an id the address's last segment serves: ".../task/abc" gives "abc". If there is no
  // slash, rfind gives npos, npos + 1 wraps to 0, and the whole address is used.
  const std::string task =
      poll.task_id.empty() ? poll.address.substr(poll.address.rfind('/') + 1) : poll.task_id;
  std::uint32_t misses = 0;
  while (true) {
    // Looked at only before a poll. A poll begun just before the deadline still runs to its end
    // and may deliver the audio; a deadline of 0 sends no poll at all.
    if (app.clock->SteadyNow() - started >= deadline) {
      return Fail(fmt::format(
          "{0}: still generating after {1}s (task {2}). It may yet finish on {0}'s side and use credits — "
          "check your {0} history before retrying",
          poll.label, poll.deadline_secs, task));
    }
    PollResult result = poll_tts_task(app, poll.label, poll.address, poll.auth);
    if (const PollFailure* failure = std::get_if<PollFailure>(&result)) {
      // Ends the wait at once, with no count of tries added.
      if (failure->fatal) return Fail(failure->text);
      ++misses;
      // Misses 1 to 4 write a line and wait; the fifth returns "(after 5 tries)".
      if (misses > kMaxMisses) return Fail(fmt::format("{} (after {} tries)", failure->text, misses));
      lines(fmt::format("{} poll miss {}: {}", poll.label, misses, failure->text));
      retry_backoff(misses, ClockSleeper(app));
      continue;
    }
    // Any answer that parses clears the count, so only misses in a row add up.
    misses = 0;
    // The result surely holds Json here, since the failure branch above either returned or went
    // round the loop again.
    TaskRuleResult decided = rule(std::get<Json>(result), poll.label);
    if (TaskDone* done = std::get_if<TaskDone>(&decided)) return std::move(done->address);
    if (Error* error = std::get_if<Error>(&decided)) return Fail(std::move(*error));
    // Reached when the rule gave neither an address nor an error: the task is still running.
    app.clock->SleepFor(kPollPause, CancelToken::Never());
  }
}

Result<HttpResponse> send_with_retries(const AppContext& app, std::string_view label,
                                       const std::function<Result<BuiltRequest>()>& build,
                                       const CancelToken& cancel) {
  return send_job_submit(*app.clock, cancel, JobSubmit{.service = label, .key = {}, .read_failure = std::nullopt}, build);
}

// Only "done", "error" and "failed" settle the task. Any other state, and a status that is missing
// or not a string, means wait on, until the deadline ends it.
TaskRuleResult Ai33Rule(const Json& answer, std::string_view label) {
  const Json* status = JsonMember(answer, "status");
  if (status == nullptr) return std::monostate{};
  const std::string state = TextOr(status, "");
  if (state == "done") {
    const Json* audio = JsonMember(answer, "metadata");
    const Json* url = audio != nullptr ? JsonMember(*audio, "audio_url") : nullptr;
    // "done" is a final state, so a missing address is a failure here and not a reason to go on
    // polling.
    if (url == nullptr || !url->is_string()) {
      return Error(fmt::format("{}: {}", label, "task finished without an audio URL"));
    }
    return TaskDone{url->get<std::string>()};
  }
  if (state == "error" || state == "failed") {
    return Error(fmt::format("{}: {}", label, TextOr(JsonMember(answer, "error_message"), "task failed")));
  }
  return std::monostate{};
}

// No state stands for success here: the task is done as soon as an audio address appears, whatever
// the status says, unless it is "error" or "failed".
TaskRuleResult GenaiproRule(const Json& answer, std::string_view label) {
  if (!answer.is_object()) return std::monostate{};
  const std::string state = TextOr(JsonMember(answer, "status"), "");
  if (state == "error" || state == "failed") {
    std::string reason = "task failed";
    // "error" goes before "error_message". If it is there but is not a string, the reason is the
    // plain "task failed" and the second member is not read.
    if (const Json* error = JsonMember(answer, "error")) {
      reason = TextOr(error, "task failed");
    } else if (const Json* message = JsonMember(answer, "error_message")) {
      reason = TextOr(message, "task failed");
    }
    return Error(fmt::format("{}: {}", label, reason));
  }
  const Json* decided = JsonMember(answer, "audio_url");
  // The address at the top of the answer comes first, then the one in "data", then the one in
  // "metadata"; the first found decides.
  for (const char* holder : {"data", "metadata"}) {
    if (decided != nullptr) break;
    if (const Json* inner = JsonMember(answer, holder)) decided = JsonMember(*inner, "audio_url");
  }
  // An empty address counts as not done yet, so the wait goes on.
  if (decided != nullptr && decided->is_string() && !decided->get<std::string>().empty()) {
    return TaskDone{decided->get<std::string>()};
  }
  return std::monostate{};
}

Result<SynthesizedAudio> synthesize_ai33(const AppContext& app, const SpeechRequest& request,
                                         const LineSink& lines) {
  // A bare voice id gets "clone_" for the provider ai33clone and "elevenlabs_" for any other.
  const std::string voice = prefixed_voice_id(request.voice, request.provider == "ai33clone" ? "clone" : "elevenlabs");
  const std::string create = fmt::format("{}/v3/text-to-speech", app.bases.Base("ai33"));
  // Makes a new client and request at each call, because both are moved out in the result and
  // could not be sent a second time. It holds `create`, `voice` and `request` by reference, so it
  // may be used only within this function.
  const auto build = [&]() -> Result<BuiltRequest> {
    HttpClient client = TRY(http_client(app.environment.certificates, 60));
    HttpRequest post = HttpRequest::PostMultipart(
        create, {MultipartPart::Field("voice_id", voice), MultipartPart::Field("text", request.text),
                 MultipartPart::Field("speed", ShortestTextF32(request.speed)),
                 MultipartPart::Field("with_transcript", "false")});
    post.WithHeader("xi-api-key", request.key);
    post.credential_in_header = true;
    return BuiltRequest{std::move(client), std::move(post)};
  };
  const HttpResponse answer = TRY(send_with_retries(app, "ai33", build));
  if (!answer.IsSuccess()) return Fail(RedactedStatusMessage("ai33", answer.status, answer.body, request.key));
  Result<Json> parsed = ParseJson(answer.body);
  if (!parsed) return Fail(fmt::format("ai33 parse failed: {}", parsed.error().message));
  const Json* success = JsonMember(*parsed, "success");
  // A good status is not enough: "success" must be the boolean true. The null and type tests come
  // before get<bool>, which may read only a boolean.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return Fail(fmt::format("ai33 rejected the request: {}", RedactSecret(answer.body, request.key)));
  }
  const Json* task = JsonMember(*parsed, "task_id");
  if (task == nullptr || !task->is_string()) return Fail("ai33 returned no task_id");

  // The id goes in twice: percent-encoded in the address, so that it stays one path segment, and
  // as given for the messages. The values are matched to TaskPoll's fields by position, so the
  // order of those fields must not change alone.
  const TaskPoll poll{"ai33",
                      fmt::format("{}/v1/task/{}", app.bases.Base("ai33"), encode_url_path_segment(task->get<std::string>())),
                      PollAuth{PollAuthKind::kXiApiKey, request.key}, tts_timeout_secs(request.text),
                      task->get<std::string>()};
  const std::string address = TRY(wait_for_task_audio(app, poll, Ai33Rule, lines));
  ScratchFile audio = TRY(download_file(app, address, CancelToken::Never()));
  return SynthesizedAudio{std::move(audio), "mp3"};
}

Result<SynthesizedAudio> synthesize_task_tts(const AppContext& app, const SpeechRequest& request,
                                             const LineSink& lines) {
  std::string_view tier = "labs";
  std::string_view model = request.model;
  // The model may carry its engine before the first colon: "max:abc" gives the tier "max" and the
  // model "abc", "labs:a:b" the model "a:b", and a plain "abc" stays whole with the tier "labs".
  // Both views point into request.model, so nothing is copied.
  if (const std::size_t colon = model.find(':'); colon != std::string_view::npos) {
    tier = model.substr(0, colon);
    model = model.substr(colon + 1);
  }
  std::string create;
  Json body;
  // Only the exact tier "max" takes this branch; any other word before the colon goes to Labs. The
  // two engines differ in path and in field names: the text is "text" here and "input" there.
  if (tier == "max") {
    create = fmt::format("{}/max/tasks", app.bases.Base("genaipro"));
    body = {{"text", request.text}, {"voice_id", request.voice}, {"model_id", model},
            {"speed", WidenedF32(request.speed)}, {"pitch", 0}, {"volume", 1.0},
            {"language", "en"}, {"is_clone", false}};
  } else {
    create = fmt::format("{}/labs/task", app.bases.Base("genaipro"));
    body = {{"input", request.text},
            {"voice_id", request.voice},
            {"model_id", model},
            {"stability", WidenedF32(request.stability)},
            {"similarity", WidenedF32(request.similarity)},
            {"style", WidenedF32(request.style)},
            {"speed", WidenedF32(request.speed)},
            {"use_speaker_boost", request.speaker_boost}};
  }
  HttpClient client = TRY(http_client(app.environment.certificates, 60));
  const HttpRequest post = JsonPost(create, body)
                               .WithHeader("Authorization", fmt::format("Bearer {}", request.key));
  // Sent once: a failed send ends the call, where ai33's submit goes through send_with_retries.
  HttpResult<HttpResponse> answer =
      client.Send(post, CancelToken::Never(), JsonAnswerCap("genaipro"));
  if (!answer && AnswerRefused(answer.error())) return Fail(answer.error().message);
  if (!answer) return Fail(fmt::format("genaipro request failed: {}", answer.error().message));
  if (!answer->IsSuccess()) {
    return Fail(RedactedStatusMessage("genaipro", answer->status, answer->body, request.key));
  }
  Result<Json> parsed = ParseJson(answer->body);
  if (!parsed) return Fail(fmt::format("genaipro parse failed: {}", parsed.error().message));
  // "task_id" is preferred and "id" is read only when it is absent. A value that json_value_text
  // makes no text of counts as no id.
  const Json* id = JsonMember(*parsed, "task_id");
  if (id == nullptr) id = JsonMember(*parsed, "id");
  const std::optional<std::string> task = id != nullptr ? json_value_text(*id) : std::nullopt;
  if (!task) return Fail("genaipro returned no task id");

  // The poll's address is the creation address plus the id, so a Max task is asked for under
  // /max/tasks and a Labs task under /labs/task.
  const TaskPoll poll{"genaipro", fmt::format("{}/{}", create, encode_url_path_segment(*task)),
                      PollAuth{PollAuthKind::kBearer, request.key}, kGenaiproDeadlineSecs, *task};
  const std::string address = TRY(wait_for_task_audio(app, poll, GenaiproRule, lines));
  ScratchFile audio = TRY(download_file(app, address, CancelToken::Never()));
  return SynthesizedAudio{std::move(audio), "mp3"};
}

}  // namespace rb
