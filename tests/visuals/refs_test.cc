/*
 * Checks the commands that copy a picture into a project's refs folder and delete it again, using
 * real files in a temporary tree. An import answers with the path of the stored copy, and the
 * removal tests pass that path back. Besides the answers, the tests look at the disk, since a
 * refused call must leave files, links and folders as they were.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/working_dir.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class RefsTest : public testing::VisualsTest {
 protected:
  Result<Json> Import(const std::string& project, const fs::path& src, const std::string& name) {
    return program_.Invoke("reference_import",
                           Json{{"projectId", project}, {"srcPath", src.string()}, {"name", name}});
  }
  Result<Json> Remove(const std::string& project, const fs::path& path) {
    return program_.Invoke("reference_remove", Json{{"projectId", project}, {"path", path.string()}});
  }
  // Places the file outside the project. The bytes are plain text, so an import cannot depend on
  // real image data.
  fs::path Source(const std::string& name, const std::string& bytes = "picture") {
    const fs::path path = temp_.path() / "pics" / name;
    WriteFile(path, bytes);
    return path;
  }
  fs::path Refs(const std::string& project = "p1") { return Project(project) / "refs"; }
};

TEST_F(RefsTest, ImportStoresACopyNamedFromTheName) {
  struct Row {
    const char* name;
    std::string source;
    std::string wanted;
    std::string stored;
  };
  // The extension comes from the source in lower case, never from the wanted name, whose dot
  // becomes an underscore. The letter ë gives one underscore and the separator before the number a
  // second. The last row wants the name the first one took, so its number goes up by one and the
  // earlier copy is not overwritten.
  const Row rows[] = {
      {"spaces", "Face.JPG", "hero shot", "hero_shot_" + Ms() + ".jpg"},
      {"empty name", "a.jpeg", "", "ref_" + Ms() + ".jpeg"},
      {"dot in name", "b.png", "face.jpg", "face_jpg_" + Ms() + ".png"},
      {"accent", "c.webp", "Zoë", "Zo__" + Ms() + ".webp"},
      {"same again", "d.JPG", "hero shot", "hero_shot_" + Ms(1) + ".jpg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path src = Source(row.source, row.source);
    auto answer = Import("p1", src, row.wanted);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json(PathText(Refs() / row.stored)));
    EXPECT_EQ(ReadFile(Refs() / row.stored), row.source);
    EXPECT_EQ(ReadFile(src), row.source);
  }
  EXPECT_EQ(Names(Refs()).size(), 5u);
}

TEST_F(RefsTest, RefusedImportsCreateNothing) {
  const fs::path fifo = temp_.path() / "pics" / "face.png";
  fs::create_directories(fifo.parent_path());
  // Opening a pipe without a writer can block, and /dev/zero below never ends, so both must be
  // refused before any reading starts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", temp_.path() / "pics" / "zero.png");
  fs::create_directories(temp_.path() / "pics" / "x.png");
  const std::string missing = (temp_.path() / "pics" / "gone.heic").string();
  struct Row {
    const char* name;
    fs::path src;
    std::string sentence;
  } rows[] = {
      {"missing heic", missing, "no such file: " + missing},
      {"heic", Source("a.heic"), "a reference has to be a picture"},
      {"svg", Source("a.svg"), "a reference has to be a picture"},
      {"video", Source("a.mp4"), "a reference has to be a picture"},
      {"no extension", Source("face"), "a reference has to be a picture"},
      {"dot file", Source(".png"), "a reference has to be a picture"},
      {"fifo", fifo, "failed to copy that picture: not a regular file"},
      {"device link", temp_.path() / "pics" / "zero.png",
       "failed to copy that picture: not a regular file"},
      {"folder", temp_.path() / "pics" / "x.png", "failed to copy that picture: not a regular file"},
  };
  // Existence is checked before the extension, as the missing heic shows. A name like .png has no
  // extension, and a refused import must not even create the project folder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Import("p1", row.src, "n");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.sentence);
    EXPECT_FALSE(fs::exists(Project("p1")));
  }
  EXPECT_EQ(Import("", Source("a.png"), "n").error().message, "missing project id");
}

TEST_F(RefsTest, RemovalDeletesOnlyTheNamedEntryOfThisProjectsRefs) {
  const fs::path stored = fs::path(Import("p1", Source("a.png"), "a")->get<std::string>());
  const fs::path other = fs::path(Import("p2", Source("b.png"), "b")->get<std::string>());
  const fs::path kept = fs::path(Import("p1", Source("c.png"), "c")->get<std::string>());
  WriteFile(Refs() / "sub" / "d.png", "d");
  WriteFile(temp_.path() / "outside.png", "o");
  fs::create_symlink(temp_.path() / "outside.png", Refs() / "out.png");
  fs::create_symlink(kept, Refs() / "alias.png");
  fs::create_directory(Refs() / "folder.png");

  EXPECT_EQ(Remove("p1", stored), Json(nullptr));
  EXPECT_FALSE(fs::exists(stored));
  // Removing a reference that is already gone succeeds too, so a repeated call does no harm.
  EXPECT_EQ(Remove("p1", stored), Json(nullptr));

  // A path is judged by where it leads: it must end directly in this project's refs, which rules
  // out the sub-folder and the link to outside.png. The folder named folder.png passes that test
  // and fails only at the deletion itself.
  const std::string refused = "that file is not one of this project's references";
  struct Row {
    const char* name;
    fs::path path;
    std::string sentence;
  } rows[] = {
      {"another project's copy", other, refused},
      {"sub-folder", Refs() / "sub" / "d.png", refused},
      {"link leading out", Refs() / "out.png", refused},
      {"the refs folder itself", Refs() / ".", refused},
      {"a folder in refs", Refs() / "folder.png",
       "failed to remove the reference: Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Remove("p1", row.path);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.sentence);
  }
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(Refs() / "sub" / "d.png"));
  EXPECT_TRUE(fs::is_symlink(Refs() / "out.png"));
  EXPECT_EQ(ReadFile(temp_.path() / "outside.png"), "o");
  EXPECT_TRUE(fs::is_directory(Refs() / "folder.png"));

  // A link to another reference: the link goes, the reference stays.
  EXPECT_EQ(Remove("p1", Refs() / "alias.png"), Json(nullptr));
  // Looks at the link itself. fs::exists would follow it, and so could not tell a removed link
  // from one whose target was deleted.
  EXPECT_FALSE(fs::is_symlink(Refs() / "alias.png"));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(RefsTest, RelativePathsResolveAgainstTheWorkingFolder) {
  const fs::path stored = fs::path(Import("p1", Source("a.png"), "a")->get<std::string>());
  // The bare file name below only makes sense from inside refs, so the working folder has to
  // change before the removal.
  testing::ScopedWorkingDir cwd(Refs());
  EXPECT_EQ(Remove("p1", stored.filename()), Json(nullptr));
  EXPECT_FALSE(fs::exists(stored));
}

TEST_F(RefsTest, ProjectWithoutRefsGetsTheFolderAndNullForAMissingPath) {
  // Removal creates the refs folder even when there is nothing to delete, and a missing file is no
  // error; an empty project id is.
  EXPECT_EQ(Remove("p9", Refs("p9") / "x.png"), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(Refs("p9")));
  EXPECT_EQ(Remove("", "x").error().message, "missing project id");
}

}  // namespace
}  // namespace rb
