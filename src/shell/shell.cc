/*
 * Serves a compiled-in page to a WebKit web view and answers its requests over three URI schemes:
 * page resources, local files within a granted scope, and commands. A command goes from OnIpc,
 * which gathers the body in chunks, to Dispatch, which picks the built-in services or the command
 * handler and sends the answer back on the main thread. Events travel the other way, as scripts
 * run in the page. Schemes, services and user scripts are set up by the constructor, before Open
 * creates the view. A shared ViewHandle, cleared when the window goes, tells late work that no
 * page is left.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_table.h"
#include "core/dispatcher.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "shell/byte_range.h"
#include "shell/content_type.h"
#include "shell/main_thread.h"
#include "shell/services.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Bounded ranges are read whole into memory; this keeps one answer small.
// Media elements mostly ask "bytes=N-", which is streamed from the file.
constexpr std::uint64_t kMaxBoundedRange = 8u << 20;
// The most bytes asked for in one read of a command body, 1,048,576. The cap is checked after each
// chunk, so a refused body exceeds it by at most this much.
constexpr gsize kBodyChunk = 1u << 20;

// Gives up one reference on destruction. GOwned adopts the reference it is handed and adds none,
// so a borrowed object needs g_object_ref first, as OnIpc does for its request.
template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectUnref<T>>;

// The web view, or null once it is gone; shared with work that finishes later.
struct ViewHandle {
  // Borrowed, since the window's container holds the view. It is read and written on the main
  // thread only and therefore needs no lock.
  WebKitWebView* view = nullptr;
};

// The caller owns the returned headers until a response takes them over; a path that ends without
// using them must unref them.
SoupMessageHeaders* BaseHeaders() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page lives on its own scheme; the other two answer it across origins.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  return headers;
}

// Answers from memory and takes ownership of `headers`; null stands for BaseHeaders(). g_bytes_new
// copies the body, so the stream stays valid after the local string is gone.
void FinishBytes(WebKitURISchemeRequest* request, guint status, const char* reason,
                 std::string_view content_type, std::string body, SoupMessageHeaders* headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GOwned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GOwned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers != nullptr ? headers : BaseHeaders());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Builds its own headers, so a caller that has already made some must release them before coming
// here.
void FinishStatus(WebKitURISchemeRequest* request, guint status, const char* reason) {
  FinishBytes(request, status, reason, "text/plain; charset=utf-8", reason, nullptr);
}

// The part of a URI after "scheme://host", without query or fragment.
std::string UriPath(std::string_view uri) {
  const std::size_t authority = uri.find("://");
  if (authority == std::string_view::npos) return {};
  const std::size_t slash = uri.find('/', authority + 3);
  if (slash == std::string_view::npos) return "/";
  std::string_view path = uri.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

// None for a malformed percent escape, and also for "%00", which GLib refuses; a decoded name
// therefore never hides a NUL that would cut it short as a C string.
std::optional<std::string> Unescape(const std::string& escaped) {
  char* plain = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (plain == nullptr) return std::nullopt;
  std::string text(plain);
  g_free(plain);
  return text;
}

// Lower-cases the names once so that FindHeader can compare exactly. Repeated headers stay
// separate entries in their order; a null header block gives an empty list.
Headers LowerCaseHeaders(SoupMessageHeaders* soup_headers) {
  Headers headers;
  if (soup_headers == nullptr) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    headers.emplace_back(AsciiLower(name), value);
  }
  return headers;
}

// The first match wins, and `lower_name` must already be in lower case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// JSON text that is safe inside a script: every non-ASCII character escaped,
// so nothing in a payload can end the literal or become code.
std::string ScriptLiteral(const Json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw on it.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Turns events into calls of the page's emit function. It shares the handle rather than the view
// itself, so an event queued before the window closes is dropped instead of reaching a destroyed
// view.
class ShellEvents : public EventSink {
 public:
  explicit ShellEvents(std::shared_ptr<ViewHandle> view) : view_(std::move(view)) {}
  void Emit(std::string_view event, const Json& payload) override {
    // The script is built on the calling thread, so the payload reference need not outlive this
    // call. The leading test makes the script do nothing while the page has no __reelbinder
    // object.
    std::string script = fmt::format("window.__reelbinder && window.__reelbinder.emit({}, {});",
                                     ScriptLiteral(Json(std::string(event))), ScriptLiteral(payload));
    RunOnMainThread([view = view_, script = std::move(script)] {
      // Checked here and not before queueing, because the window may close in between.
      if (view->view == nullptr) return;
      webkit_web_view_evaluate_javascript(view->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  std::shared_ptr<ViewHandle> view_;
};

// Members are initialised in declaration order, so `view` has to stay above `events`, whose
// constructor copies the handle.
struct Shell::Impl {
  Impl(const AppDescription& d, ShellOptions o, AppContext* a)
      : description(d), options(std::move(o)), app(a), view(std::make_shared<ViewHandle>()), events(view) {}

  void RegisterSchemes();
  void OnPage(WebKitURISchemeRequest* request);
  void OnAsset(WebKitURISchemeRequest* request);
  void OnIpc(WebKitURISchemeRequest* request);
  void Dispatch(WebKitURISchemeRequest* request, std::string name, Headers headers, std::vector<std::uint8_t> body);

  AppDescription description;
  ShellOptions options;
  AppContext* app;
  GrantScope scope;
  std::shared_ptr<ViewHandle> view;
  ShellEvents events;
  std::unique_ptr<BuiltinServices> services;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
};

// Binds each scheme to a member function on a context of this shell's own. Open must create its
// view with that same context, or the page's requests would not arrive here.
void Shell::Impl::RegisterSchemes() {
  context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  struct Scheme {
    std::string_view name;
    void (Impl::*handler)(WebKitURISchemeRequest*);
  };
  const Scheme schemes[] = {
      {kPageScheme, &Impl::OnPage}, {kAssetScheme, &Impl::OnAsset}, {kIpcScheme, &Impl::OnIpc}};
  // WebKit's callback carries a single pointer, so the shell and its handler travel together on
  // the heap. The destroy notifier passed at registration frees the pair.
  struct Binding {
    Impl* impl;
    Scheme scheme;
  };
  for (const Scheme& scheme : schemes) {
    const std::string name(scheme.name);
    // Registered as secure so that WebKit does not treat the schemes as insecure content, and as
    // CORS-enabled so that the page can make cross-origin requests to the asset and command
    // schemes.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    webkit_web_context_register_uri_scheme(
        context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* b = static_cast<Binding*>(data);
          (b->impl->*(b->scheme.handler))(request);
        },
        new Binding{this, scheme}, [](gpointer data) { delete static_cast<Binding*>(data); });
  }
}

// Looks the path up among the compiled-in resources and never on disk. An empty path or "/" shows
// the window's configured page.
void Shell::Impl::OnPage(WebKitURISchemeRequest* request) {
  std::string path = UriPath(webkit_uri_scheme_request_get_uri(request));
  if (path.empty() || path == "/") path = "/" + description.window.page;
  std::optional<std::string> plain = Unescape(path);
  // Tested after decoding, so "%2e%2e" is caught as well as "..". The test is for the two dots
  // anywhere, so a name such as "a..b" is refused too.
  if (!plain || plain->find("..") != std::string::npos) return FinishStatus(request, 404, "Not Found");
  const std::string resource = std::string(kPageResourcePrefix) + *plain;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return FinishStatus(request, 404, "Not Found");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string body(data, size);
  g_bytes_unref(bytes);
  SoupMessageHeaders* headers = BaseHeaders();
  soup_message_headers_append(headers, "Content-Security-Policy", description.content_security_policy.c_str());
  FinishBytes(request, 200, "OK", ContentTypeFor(*plain), std::move(body), headers);
}

// Serves one local file, whole or in part. The scope decides before the file system is asked for a
// size, so a path outside it gets 403 whether or not the file exists. "/%2Ftmp%2Fa%20b.mp4" loses
// its first slash and decodes to "/tmp/a b.mp4".
void Shell::Impl::OnAsset(WebKitURISchemeRequest* request) {
  const std::string escaped = UriPath(webkit_uri_scheme_request_get_uri(request));
  // "/" + the percent-encoded absolute path.
  std::optional<std::string> plain = escaped.size() > 1 ? Unescape(escaped.substr(1)) : std::nullopt;
  std::optional<fs::path> file = plain ? scope.Resolve(fs::path(*plain)) : std::nullopt;
  if (!file) return FinishStatus(request, 403, "Forbidden");

  std::error_code error;
  const std::uint64_t size = fs::file_size(*file, error);
  if (error) return FinishStatus(request, 404, "Not Found");
  const Headers request_headers = LowerCaseHeaders(webkit_uri_scheme_request_get_http_headers(request));
  // A missing Range header is passed on as an empty string.
  RangeAnswer range = ParseByteRange(FindHeader(request_headers, "range").value_or(""), size);
  const std::string content_type(ContentTypeFor(file->native()));

  SoupMessageHeaders* headers = BaseHeaders();
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  // Without this, a script on the page's origin could not read these two headers from a
  // cross-origin answer.
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Accept-Ranges, Content-Range");
  if (range.kind == RangeAnswer::Kind::kUnsatisfiable) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    return FinishBytes(request, 416, "Range Not Satisfiable", "text/plain; charset=utf-8", "", headers);
  }

  GOwned<GFile> gfile(g_file_new_for_path(file->c_str()));
  GOwned<GFileInputStream> in(g_file_read(gfile.get(), nullptr, nullptr));
  if (!in) {
    // No response has taken the headers yet, and FinishStatus makes its own, so they are released
    // here.
    soup_message_headers_unref(headers);
    return FinishStatus(request, 404, "Not Found");
  }
  guint status = 200;
  const char* reason = "OK";
  std::uint64_t first = 0;
  std::uint64_t length = size;
  if (range.kind == RangeAnswer::Kind::kPartial) {
    status = 206;
    reason = "Partial Content";
    first = range.first;
    length = range.last - range.first + 1;
    // Only a range that stops before the end of the file is shortened. With size 20,000,000, first
    // 0 and last 9,999,999, the length drops from 10,000,000 to 8,388,608 and the header below
    // reads "bytes 0-8388607/20000000". A range up to the last byte keeps its length because it is
    // streamed.
    if (range.last + 1 < size && length > kMaxBoundedRange) length = kMaxBoundedRange;
    // Both ways of sending below read from the stream's current position, so the seek has to come
    // first.
    if (!g_seekable_seek(G_SEEKABLE(in.get()), static_cast<goffset>(first), G_SEEK_SET, nullptr, nullptr)) {
      soup_message_headers_unref(headers);
      return FinishStatus(request, 500, "Internal Server Error");
    }
    soup_message_headers_append(
        headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, size).c_str());
  }
  // True only for a part that ends before the file does. A whole file (first 0, length equal to
  // size) and a range up to the last byte are streamed instead, since for them the end of the
  // stream is the end of the answer.
  if (first + length < size) {
    // A bounded range: hand over exactly those bytes.
    std::string body(length, '\0');
    gsize got = 0;
    if (!g_input_stream_read_all(G_INPUT_STREAM(in.get()), body.data(), length, &got, nullptr, nullptr)) {
      soup_message_headers_unref(headers);
      return FinishStatus(request, 500, "Internal Server Error");
    }
    // A file that has shrunk since it was measured yields fewer bytes without an error; the unread
    // zero bytes must not be sent as content.
    body.resize(got);
    return FinishBytes(request, status, reason, content_type, std::move(body), headers);
  }
  GOwned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(G_INPUT_STREAM(in.get()), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers the CORS preflight, checks method and name, then collects the body and passes everything
// to Dispatch. The name is the decoded path without its slash: "/plugin%3Alog%7Clog" becomes
// "plugin:log|log", while "/" alone gets 400.
void Shell::Impl::OnIpc(WebKitURISchemeRequest* request) {
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") {
    SoupMessageHeaders* headers = BaseHeaders();
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    return FinishBytes(request, 204, "No Content", "text/plain", "", headers);
  }
  if (method != "POST") return FinishStatus(request, 405, "Method Not Allowed");
  const std::string path = UriPath(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> name = path.size() > 1 ? Unescape(path.substr(1)) : std::nullopt;
  if (!name) return FinishStatus(request, 400, "Bad Request");
  Headers headers = LowerCaseHeaders(webkit_uri_scheme_request_get_http_headers(request));

  // The body is read without blocking the main loop: frames and sounds can be large.
  struct BodyRead {
    Impl* impl;
    // An own reference, because reading goes on after the scheme callback has returned.
    GOwned<WebKitURISchemeRequest> request;
    GOwned<GInputStream> stream;
    std::string name;
    Headers headers;
    std::vector<std::uint8_t> body;
    std::optional<RawBodyCap> cap;  // only for a raw body
    // Starts one read and hands `read` to its callback, which either passes it on to the next read
    // or deletes it. Only one read is pending at a time, so the body grows in order.
    static void Next(BodyRead* read) {
      g_input_stream_read_bytes_async(
          read->stream.get(), kBodyChunk, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back first, so every return below frees the state unless it is
            // released again.
            std::unique_ptr<BodyRead> state(static_cast<BodyRead*>(data));
            GError* error = nullptr;
            GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            if (chunk == nullptr) {
              Log(LogLevel::kWarn, "reelbinder_lib::shell",
                  fmt::format("could not read the body of {}: {}", state->name, error->message));
              g_clear_error(&error);
              return FinishStatus(state->request.get(), 400, "Bad Request");
            }
            gsize size = 0;
            const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
            state->body.insert(state->body.end(), bytes, bytes + size);
            g_bytes_unref(chunk);
            // A body of exactly the cap is accepted. With a cap of 1,500,000, two full chunks make
            // 2,097,152 bytes and the request ends here.
            if (state->cap && state->body.size() > state->cap->bytes) {
              // Refused before the rest arrives; nothing of it is kept.
              return FinishBytes(state->request.get(), 400, "Bad Request", "application/json",
                                 WriteJsonCompact(Json(std::string(state->cap->too_large))), nullptr);
            }
            // An empty chunk marks the end of the stream; a short one does not, so reading goes on
            // after it.
            if (size > 0) return Next(state.release());
            BodyRead& done = *state;
            done.impl->Dispatch(done.request.get(), std::move(done.name), std::move(done.headers),
                                std::move(done.body));
          },
          read);
    }
  };
  auto* read = new BodyRead{this, GOwned<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
                            GOwned<GInputStream>(webkit_uri_scheme_request_get_http_body(request)),
                            std::move(*name), std::move(headers), {}, std::nullopt};
  // The cap has to be known before the first read. JSON bodies and names not found in the table
  // are read without one.
  if (FindHeader(read->headers, "content-type").value_or("").starts_with("application/octet-stream")) {
    // A shell started without a command table (its own tests) has no caps to apply.
    const CommandEntry* entry =
        app != nullptr && app->commands != nullptr ? app->commands->Find(read->name) : nullptr;
    if (entry != nullptr) read->cap = entry->raw_body_cap;
  }
  // A request without a body has no stream to read, so it goes on at once with empty bytes.
  if (!read->stream) {
    std::unique_ptr<BodyRead> state(read);
    return Dispatch(request, std::move(state->name), std::move(state->headers), {});
  }
  BodyRead::Next(read);
}

// Decodes the arguments and routes the call. Failures, whether from parsing, a handler or an
// unknown name, leave through the one responder as status 400 with the message as a JSON string.
void Shell::Impl::Dispatch(WebKitURISchemeRequest* request, std::string name, Headers headers,
                           std::vector<std::uint8_t> body) {
  // The answer may come from any thread; the request is finished on the main thread.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  // The last copy of the responder may be dropped on a worker thread, so the deleter moves the
  // release of the request to the main thread.
  auto shared_request = std::shared_ptr<WebKitURISchemeRequest>(held, [](WebKitURISchemeRequest* r) {
    RunOnMainThread([r] { g_object_unref(r); });
  });
  Responder responder([shared_request](const Result<Json>& answer) {
    // Serialised on the answering thread, since `answer` is only a reference that need not outlive
    // this call.
    std::string text = answer ? WriteJsonCompact(*answer) : WriteJsonCompact(Json(answer.error().message));
    const bool ok = answer.has_value();
    RunOnMainThread([shared_request, ok, text = std::move(text)]() mutable {
      FinishBytes(shared_request.get(), ok ? 200 : 400, ok ? "OK" : "Bad Request", "application/json",
                  std::move(text), nullptr);
    });
  });

  constexpr std::string_view kServicePrefix = "plugin:";
  const bool raw = FindHeader(headers, "content-type").value_or("").starts_with("application/octet-stream");
  Json arguments = Json::object();
  // No body at all counts as an empty argument object, not as a parse error. For a raw body the
  // object stays empty and the bytes go into the call's payload.
  if (!raw && !body.empty()) {
    Result<Json> parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) {
      return responder.Answer(Fail(fmt::format("the arguments of {} are not JSON: {}", name, parsed.error().message)));
    }
    arguments = std::move(*parsed);
  }
  if (name.starts_with(kServicePrefix)) {
    return services->Call(std::string_view(name).substr(kServicePrefix.size()), arguments, responder);
  }

  CommandCall call;
  // Copied, not moved: the name is needed again if the handler does not know it.
  call.name = name;
  if (raw) {
    call.payload = RawBody(std::move(body));
  } else {
    call.payload = std::move(arguments);
  }
  call.headers = std::move(headers);
  call.responder = responder;
  call.app = app;
  // The call has been moved away by the time the handler reports an unknown name, so the answer
  // goes through the local responder, of which the call holds a copy.
  if (!options.invoke(std::move(call))) responder.Answer(Fail(CommandNotFoundText(name)));
}

// Prepares everything the view will need but creates no window. `app` is borrowed and must outlive
// the shell.
Shell::Shell(const AppDescription& description, ShellOptions options, AppContext* app)
    : impl_(std::make_unique<Impl>(description, std::move(options), app)) {
  Impl& impl = *impl_;
  if (!impl.options.invoke) impl.options.invoke = InvokeHandler;
  impl.RegisterSchemes();

  BuiltinServices::Config config;
  config.companion_dir = impl.options.companion_dir;
  config.companions.assign(description.companion_executables.begin(), description.companion_executables.end());
  config.opener_schemes.assign(description.opener_schemes.begin(), description.opener_schemes.end());
  config.fs_root = impl.app->folders->workspace_root();
  // Looked up at each use, because the window does not exist yet and becomes null again when it is
  // closed.
  config.window = [&impl] { return impl.window != nullptr ? GTK_WINDOW(impl.window) : nullptr; };
  if (impl.options.test_quit_service) config.test_quit = [] { RunOnMainThread([] { gtk_main_quit(); }); };
  impl.services = std::make_unique<BuiltinServices>(std::move(config));

  impl.content = webkit_user_content_manager_new();
  const std::string bridge_resource = std::string(kPageResourcePrefix) + "/bridge.js";
  // Injected at document start so that the bridge is in place before the page's own scripts run,
  // and in the top frame only. If the resource is missing, the page loads without it.
  if (GBytes* bridge = g_resources_lookup_data(bridge_resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bridge, &size));
    // Resource data comes with a length, while the script constructor expects a NUL-terminated
    // string.
    const std::string source(data, size);
    g_bytes_unref(bridge);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl.content, script);
    webkit_user_script_unref(script);
  }
  if (!impl.options.extra_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(impl.options.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl.content, script);
    webkit_user_script_unref(script);
  }
}

// Clears the handle first so that events still queued find no view. The window goes next, while
// the context and content manager its view uses are still referenced.
Shell::~Shell() {
  impl_->view->view = nullptr;
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

GrantScope& Shell::scope() { return impl_->scope; }
EventSink& Shell::events() { return impl_->events; }

// Expects the context and content manager made by the constructor. Loading is only started here;
// the page's requests come to the scheme handlers once the main loop runs.
void Shell::Open() {
  Impl& impl = *impl_;
  const WindowDescription& w = impl.description.window;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(impl.window, w.label.c_str());
  gtk_window_set_title(GTK_WINDOW(impl.window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Runs both when the user closes the window and when the destructor destroys it. Clearing
  // `window` keeps the destructor from destroying it a second time.
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->view->view = nullptr;
                     static_cast<Impl*>(data)->window = nullptr;
                     // gtk_main_quit is valid only inside a running main loop, and the destructor
                     // may run after the loop has ended.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &impl);

  // Both properties can be set only at construction, which is why the view is made with
  // g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                            "user-content-manager", impl.content, nullptr));
  impl.view->view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(impl.window), view);
  const std::string page = fmt::format("{}://app/{}", kPageScheme, w.page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(impl.window);
}

}  // namespace rb
