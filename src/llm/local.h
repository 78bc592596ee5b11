// The two commands that need no language model: reading a narration script
// file the user picked (script_read) and listing the models a local Ollama
// server has pulled (ollama_list_models).
#pragma once

#include <filesystem>
#include <string>

#include "core/command.h"
#include "core/json.h"

namespace rb {

inline constexpr std::uint64_t kScriptSizeLimit = 8'388'608;

// The file's text without leading byte order marks. Failures:
// "unsupported script file type: .{} (expected txt, md, srt, text)",
// "could not open script: {}", "not a file", "script is {} MB — the limit is
// 8 MB", "could not read script: {}", "script is not valid UTF-8 text".
// Blocks: call it on the blocking pool.
Result<std::string> ReadScriptFile(const std::filesystem::path& path);

// The pulled models as ModelOption rows sorted by label. Failures: the HTTP
// client's; "ollama is not reachable at {} — start Ollama first ({})";
// "ollama returned {}: {}"; "ollama models parse failed: {}"; "ollama is
// running but has nothing pulled — run `ollama pull <model>` first".
Result<Json> ListOllamaModels(const AppContext& app);

// "{:.1} GB" from 1 GiB up, else the shortest MiB figure and " MB".
std::string ModelSizeText(std::uint64_t bytes);

}  // namespace rb
