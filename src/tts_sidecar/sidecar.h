// The sidecar's two command lines and their one-object answers:
//   --synthesize JOB   speak the job's text into its outPath (MP3) and answer
//                      {"ok":true,"durationMs":N,"words":[...]}
//   --list-voices      answer {"ok":true,"voices":[...]}
// Any failure answers {"ok":false,"error":"<sentence>"}. The text is spoken
// as plain text: no markup and no phoneme input is read from it.
// Not thread-safe: espeak-ng keeps one process-wide state.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rb::sidecar {

// `args` without the program name.
nlohmann::ordered_json RunSidecar(const std::vector<std::string>& args);

}  // namespace rb::sidecar
