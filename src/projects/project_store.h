// Project folders and their two documents. A project is one folder in the
// library folder, named from the project id; its documents are written whole
// through a sibling temporary file and a rename, so a reader only ever sees a
// complete document. Other subsystems find or create a project's folders here.
// Thread-safe: saves of one project folder are serialised.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/settings.h"

namespace rb {

// Each character other than an ASCII letter, digit or '-' becomes one '_'.
std::string file_name_component(std::string_view text);

// Failure: "missing project id", "failed to create project dir: {}".
Result<std::filesystem::path> project_dir(Folders& folders, std::string_view id);
// Failure: those of project_dir, "failed to create {} dir: {}".
Result<std::filesystem::path> project_subdir(Folders& folders, std::string_view id, std::string_view name);
Result<std::filesystem::path> project_audio_path(Folders& folders, std::string_view id, std::string_view stem,
                                                 std::string_view extension);

// Failure: "failed to encode project: {}", "failed to write {}: {}",
// "failed to save {}: {}".
Result<void> write_json_document(const std::filesystem::path& path, const Json& value);
// Failure: "failed to read {}: {}", "{} is corrupt: {}".
Result<Json> read_json_document(const std::filesystem::path& path);

// The command bodies. Saves of one project take turns through a lock the
// services context keeps.
Result<Json> ProjectSave(const AppContext& app, std::string_view id, const Json& project,
                         const Json& summary);
Result<Json> ProjectLoad(Folders& folders, std::string_view id);
Json ProjectList(Folders& folders);
Result<Json> ProjectDelete(Folders& folders, std::string_view id);
Result<Json> ProjectDirPath(Folders& folders, std::string_view id);
Result<Json> ProjectRenderPath(Folders& folders, std::string_view id, std::string_view name);

}  // namespace rb
