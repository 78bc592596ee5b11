// Feeds arbitrary bytes to the render job reader, both as the command layer
// holds arguments (parsed, keys counted once) and as JSON text read in the
// order written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/record_reader.h"
#include "render_model/render_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = rb::ParseJson(text)) {
    (void)rb::ReadRenderRequest(*parsed);
    (void)rb::ReadRenderScenes(*parsed);
  }
  if (auto document = rb::ParseJsonTextDocument(text)) {
    (void)rb::Read<rb::RenderRequest>(*document);
  }
  return 0;
}
