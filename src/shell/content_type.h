// Content types of the files the web view is served, guessed from the name's
// extension (case-insensitive). Thread-safe.
#pragma once

#include <string_view>

namespace rb {

// "application/octet-stream" for an unknown extension.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace rb
