// tts-sidecar: speaks a job file into an MP3 or lists its voices, answering
// one JSON object on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "tts_sidecar/sidecar.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const nlohmann::ordered_json answer = rb::sidecar::RunSidecar(args);
  const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return answer.value("ok", false) ? 0 : 1;
}
