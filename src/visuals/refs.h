// Reference pictures copied into a project's "refs" folder, so a project keeps
// working when the picture it came from moves, and their removal. The
// interface keeps the list of a project's references; nothing here reads a
// picture's contents. Thread-safe.
#pragma once

#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// Answers the stored copy's path as text. Failure: "no such file: {}", "a
// reference has to be a picture", the project folder's sentences, "failed to
// copy that picture: {}" ("not a regular file" for a pipe, device or folder).
Result<Json> reference_import(const AppContext& app, std::string_view project_id,
                              std::string_view src_path, std::string_view name);

// Deletes the named entry of "refs" and answers null; a path that does not
// resolve answers null and deletes nothing. Failure: the project folder's
// sentences, "failed to resolve the refs folder: {}", "that file is not one
// of this project's references", "failed to remove the reference: {}".
Result<Json> reference_remove(const AppContext& app, std::string_view project_id, std::string_view path);

}  // namespace rb
