/*
 * Describes, field by field, how the director's request, its scenes and its title-card sequences
 * are read from a call. Each entry ties a key to a struct member and says whether it must be
 * present. Since records may also arrive as arrays, the order of the entries is part of the
 * format: insert a field in the middle and array callers shift.
 */
#include "story/direct_request.h"

namespace rb {

const RecordSpec<DirectSceneInput>& DirectSceneInput::Spec() {
  // Built on the first call and shared afterwards; the language makes that first initialisation
  // thread-safe.
  static const RecordSpec<DirectSceneInput> spec("DirectSceneInput", {
      Required("narration", &DirectSceneInput::narration),
      Required("durationMs", &DirectSceneInput::durationMs),
      Required("maxShots", &DirectSceneInput::maxShots),
      Defaulted("minShots", &DirectSceneInput::minShots, std::uint32_t{0}),
      Defaulted("wordMs", &DirectSceneInput::wordMs),
      Defaulted("note", &DirectSceneInput::note),
  });
  return spec;
}

const RecordSpec<SequenceCard>& SequenceCard::Spec() {
  static const RecordSpec<SequenceCard> spec("SequenceCard", {
      Required("from", &SequenceCard::from),
      Required("to", &SequenceCard::to),
      Required("card", &SequenceCard::card),
  });
  return spec;
}

// "scenes" is required but stands eighth, so an array must also fill the three defaulted fields
// before it.
const RecordSpec<DirectRequest>& DirectRequest::Spec() {
  static const RecordSpec<DirectRequest> spec("DirectRequest", {
      Required("provider", &DirectRequest::provider),
      Required("model", &DirectRequest::model),
      Required("palette", &DirectRequest::palette),
      Required("pacing", &DirectRequest::pacing),
      Defaulted("directMotion", &DirectRequest::directMotion, false),
      Defaulted("directTransitions", &DirectRequest::directTransitions, false),
      Defaulted("imageStyle", &DirectRequest::imageStyle, std::string()),
      Required("scenes", &DirectRequest::scenes),
      Defaulted("cast", &DirectRequest::cast),
      Defaulted("context", &DirectRequest::context, false),
      Defaulted("bible", &DirectRequest::bible),
      Defaulted("sequences", &DirectRequest::sequences),
      Defaulted("before", &DirectRequest::before),
      Defaulted("format", &DirectRequest::format),
      Defaulted("host", &DirectRequest::host, false),
      Defaulted("hostPlaces", &DirectRequest::hostPlaces, false),
  });
  return spec;
}

}  // namespace rb
