/*
 * Describes how an export request is read from JSON and builds the status answer, whose two values
 * are both null.
 */
#include "capcut/capcut.h"

namespace rb {

const RecordSpec<CapCutExportRequest>& CapCutExportRequest::Spec() {
  using S = CapCutExportRequest;
  // Built on the first call and then shared; the language guarantees a single initialisation even
  // when threads arrive together.
  static const RecordSpec<S> spec("CapCutExportRequest",
                                  {
                                      Required("request", &S::request),
                                      Required("projectId", &S::project_id),
                                      Required("name", &S::name),
                                      Defaulted("copyMedia", &S::copy_media, false),
                                      Defaulted("subtitleScenes", &S::subtitle_scenes),
                                  });
  return spec;
}

Json CapCutStatusJson() {
  Json out = Json::object();
  out["draftDir"] = nullptr;
  out["appVersion"] = nullptr;
  return out;
}

}  // namespace rb
