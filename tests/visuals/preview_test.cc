/*
 * Runs the image_prompt_preview command to fix how a request becomes prompt text: which of the
 * preset, the style text and the reference pictures take part, and how a malformed request is
 * refused. The fixture tests start from one base request, change a few fields and compare the
 * answer in full or by its opening words. The last test stands apart and calls provider_key_name
 * on a program with its own keys.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_program.h"
#include "visuals/keys.h"
#include "visuals/prompt.h"
#include "visuals/request.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() : program_(Options()) {}
  static testing::TestProgramOptions Options() {
    testing::TestProgramOptions options;
    options.keys = {{"RUNWARE_API_KEY", "rw"}, {"REELBINDER_IMAGE_URL", "http://127.0.0.1:9"}};
    return options;
  }
  // Leaves out stylePrompt, seed, rawPrompt and referenceImages, which a request may lack; tests
  // add them to the returned object.
  Json Request(const std::string& provider, const std::string& model, const std::string& style) {
    return Json{{"projectId", "p"},          {"sceneId", "s"},           {"provider", provider},
                {"model", model},            {"sceneDescription", "A fox"}, {"imageStyle", style},
                {"aspectRatio", "16:9"}};
  }
  Result<Json> Preview(const Json& req) {
    return program_.Invoke("image_prompt_preview", Json{{"req", req}});
  }
  // The single byte x is no real image, yet the file counts as a usable reference, so the preview
  // does not depend on decodable pictures.
  fs::path Picture(const std::string& name) {
    testing::WriteFile(temp_ / name, "x");
    return temp_ / name;
  }
  testing::TempDir temp_;
  testing::TestProgram program_;
};

TEST_F(PreviewTest, EveryPresetThroughAMessySpellingOfItsId) {
  for (const StylePreset& preset : style_presets()) {
    SCOPED_TRACE(std::string(preset.id));
    std::string messy = " ";
    for (char c : preset.id) {
      // Raises letters and puts a hyphen after each character, so anime becomes " A-N-I-M-E-"; the
      // lookup must undo all of that to find the preset.
      messy += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      messy += '-';
    }
    auto answer = Preview(Request("modal", "", messy));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json(std::string(preset.prefix) + "A fox" + std::string(preset.suffix)));
  }
}

TEST_F(PreviewTest, CustomUnmatchedAndStyleText) {
  EXPECT_TRUE(Preview(Request("modal", "", "custom-1"))->get<std::string>().starts_with(
      "High-quality detailed image of A fox."));
  // An id that matches no preset is worded into the prompt with its hyphen as a space, whereas a
  // custom- id above is not mentioned.
  EXPECT_TRUE(Preview(Request("modal", "", "neon-noir"))->get<std::string>().starts_with(
      "neon noir style: high-quality detailed image of A fox."));
  Json req = Request("together", "", "anime");
  req["stylePrompt"] = "Medium: charcoal; Mood: grim";
  EXPECT_EQ(*Preview(req), Json("charcoal of A fox. NO TEXT, no words, no writing, no captions, "
                                "no labels. Visual style: Mood: grim."));
  // A null stylePrompt counts as absent, so the anime preset takes over again; rawPrompt and seed
  // leave the opening unchanged.
  req["stylePrompt"] = nullptr;
  req["rawPrompt"] = "ignored";
  req["seed"] = 5;
  EXPECT_TRUE(Preview(req)->get<std::string>().starts_with("Japanese anime illustration of A fox"));
}

TEST_F(PreviewTest, ReferenceWordingFollowsTheProvidersLimit) {
  const fs::path a = Picture("a.png");
  const fs::path b = Picture("b.png");
  const fs::path c = Picture("c.png");
  const fs::path d = Picture("d.png");
  fs::create_directory(temp_ / "folder.png");
  // The missing file and the folder must be passed over before pictures are numbered and before
  // the provider's limit is applied. The usable order is therefore Anna 1, the unlabelled sample
  // 2, Ben 3, Carl 4 and Dora 5.
  Json refs = Json::array({Json{{"path", a.string()}, {"label", "Anna"}},
                           Json{{"path", (temp_ / "gone.png").string()}, {"label", "Gone"}},
                           Json{{"path", (temp_ / "folder.png").string()}, {"label", "Dir"}},
                           Json{{"path", b.string()}},
                           Json{{"path", c.string()}, {"label", "Ben"}},
                           Json{{"path", d.string()}, {"label", "Carl"}},
                           Json{{"path", a.string()}, {"label", "Dora"}}});
  struct Row {
    const char* name;
    std::string provider;
    std::string model;
    std::string starts;
  };
  // The limit comes from the model for runware and from the provider otherwise. Where it is zero
  // the references are ignored and the prompt opens with the preset, and even an unknown provider
  // gets a preview instead of an error.
  const Row rows[] = {
      {"reelbinder reads four", "reelbinder", "hd",
       "Reference image 1 shows Anna. Keep Anna recognisable"},
      {"runware model with two", "runware", "bfl:3@1", "Reference image 1 shows Anna."},
      {"runware default model reads nine", "runware", " ", "Reference image 1 shows Anna."},
      {"runware model without references", "runware", "runware:400@1", "Japanese anime"},
      {"together reads none", "together", "", "Japanese anime"},
      {"unknown provider", "nobody", "", "Japanese anime"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json req = Request(row.provider, row.model, "anime");
    req["referenceImages"] = refs;
    auto answer = Preview(req);
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string prompt = answer->get<std::string>();
    EXPECT_TRUE(prompt.starts_with(row.starts)) << prompt;
    EXPECT_EQ(prompt.find("Gone"), std::string::npos);
    EXPECT_EQ(prompt.find("Dir"), std::string::npos);
    if (row.provider == "reelbinder") {
      // Anna, the sample, Ben and Carl: four usable pictures, Dora is the fifth.
      EXPECT_NE(prompt.find("Reference image 4 shows Carl."), std::string::npos);
      EXPECT_NE(prompt.find("Reference image 2 is a style sample"), std::string::npos);
      EXPECT_EQ(prompt.find("Dora"), std::string::npos);
    }
    // With a limit of two, Anna and the sample fill both places. Had the missing file used one up,
    // the sample would not be picture 2.
    if (row.model == "bfl:3@1") {
      EXPECT_EQ(prompt.find("Ben"), std::string::npos);
      EXPECT_NE(prompt.find("Reference image 2 is a style sample"), std::string::npos);
    }
  }
}

TEST_F(PreviewTest, RunwareWithoutKeyKeepsTheEmptyModel) {
  (void)program_.keys().Delete("RUNWARE_API_KEY");
  Json req = Request("runware", "", "anime");
  req["referenceImages"] = Json::array({Json{{"path", Picture("a.png").string()}, {"label", "A"}}});
  // Without the key the empty model is not replaced by a default, so no reference limit is found
  // and the picture goes unused; the preview itself still succeeds.
  EXPECT_TRUE(Preview(req)->get<std::string>().starts_with("Japanese anime"));
}

TEST_F(PreviewTest, RequestReading) {
  struct Row {
    const char* name;
    Json change;
    std::string fault;
  };
  const Row rows[] = {
      {"negative seed", Json{{"seed", -1}}, "invalid value: integer `-1`, expected u64"},
      {"fractional seed", Json{{"seed", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {"reference without path", Json{{"referenceImages", Json::array({Json{{"label", "x"}}})}},
       "missing field `path`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json req = Request("modal", "", "anime");
    // Overwrites only the top-level fields named in the row, so the rest of the request stays
    // valid and the message can be blamed on that one change.
    req.update(row.change);
    auto answer = Preview(req);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "invalid args `req` for command `image_prompt_preview`: " + row.fault);
  }
  Json req = Request("modal", "", "anime");
  // A null seed reads as no seed, while a missing aspectRatio is an error.
  req["seed"] = nullptr;
  EXPECT_TRUE(Preview(req));
  req.erase("aspectRatio");
  EXPECT_EQ(Preview(req).error().message,
            "invalid args `req` for command `image_prompt_preview`: missing field `aspectRatio`");
}

TEST(ProviderKeyName, Table) {
  testing::TestProgramOptions options;
  options.keys = {{"AI33_API_KEY", " spaced "}, {"PEXELS_API_KEY", "px"}};
  testing::TestProgram program(options);
  // The function yields the stored value, spaces included, not the name of the key. Provider names
  // must match exactly, and a known provider without a value gets a different message from an
  // unknown one.
  EXPECT_EQ(*provider_key_name(program.app().keys, "ai33"), " spaced ");
  EXPECT_EQ(*provider_key_name(program.app().keys, "pexels"), "px");
  EXPECT_EQ(provider_key_name(program.app().keys, "AI33").error().message, "unknown provider: AI33");
  EXPECT_EQ(provider_key_name(program.app().keys, " ai33").error().message, "unknown provider:  ai33");
  EXPECT_EQ(provider_key_name(program.app().keys, "openverse").error().message,
            "unknown provider: openverse");
  EXPECT_EQ(provider_key_name(program.app().keys, "modal").error().message,
            "MODAL_ENDPOINT_URL is not set — add it in Settings");
}

}  // namespace
}  // namespace rb
