// The file side of the scene timing sheet: the interface composes the sheet's
// texts and parses timings; this module creates a sheet folder in a folder
// the user picked and writes the texts into it, reads back one timing file,
// and lists the pictures, clips and timing files of a folder.
//
// Thread-safe: nothing is shared between calls. Two exports into one folder
// never share a sheet folder: a name is taken by creating it.
#pragma once

#include <string>
#include <string_view>

#include "core/command_table.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// The sheet folder's name for the user's sheet name: every character other
// than a letter or number of any script and space _ - . ( ) becomes '_', the
// ends are trimmed of white space and then of '.'; "scene sheet" when nothing
// is left.
std::string clean_sheet_name(std::string_view name);

// The file name a key of "files" is written to: its last component. Failure:
// "bad sheet file name: {}" with the key.
Result<std::string> sheet_file_name(std::string_view key);

// Creates a free sheet folder ("{name}", then "{name} (2)", ...) with an empty
// "images" folder inside `dir` and writes each text of `files` (an object of
// texts) into it; answers the sheet folder's path. Failure: "that folder
// doesn't exist", "could not create the sheet folder: {}", "bad sheet file
// name: {}", "could not write {}: {}".
Result<Json> sync_write_sheet(const std::string& dir, const std::string& folder, const Json& files);

// The text of one timing file (txt, csv, tsv, srt, vtt) of at most 2 MiB,
// invalid UTF-8 replaced. Failure: "a .{} file can't hold timings — use {}",
// "could not open that file: {}", "that file is too large to be a timing
// file", "could not read that file: {}".
Result<Json> sync_read_cues(const std::string& path);

// The pictures, clips and timing files directly in `dir`, in listing order.
// Failure: "could not open that folder: {}".
Result<Json> sync_folder_media(const std::string& dir);

// Binds the three sheet commands.
void RegisterSceneSheetCommands(CommandTable& table);

}  // namespace rb
