// CapCut export. No CapCut drafts folder is known on Linux, so the status
// names none and an export is read, checked and refused. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "render_model/render_request.h"
#include "render_model/scene.h"

namespace rb {

struct CapCutExportRequest {
  RenderRequest request;
  std::string project_id;
  std::string name;
  bool copy_media = false;
  std::optional<std::vector<RenderScene>> subtitle_scenes;
  static const RecordSpec<CapCutExportRequest>& Spec();
};

// {"draftDir": null, "appVersion": null}
Json CapCutStatusJson();

inline constexpr const char* kCapCutMissing =
    "CapCut does not seem to be installed \xE2\x80\x94 no drafts folder was found.";

}  // namespace rb
