// Where the packager looks for its parts: the installed layout before the
// build tree's, both beside its program file, a component only when both of
// its files are there, and a miss that names every place looked at.
#include "packager/support/tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

// Builds small file trees in a temporary folder, points the lookup at a packager program there,
// and checks which path FindToolPart gives or which places its error names. The program path set
// by UsePackagerProgram is state of the whole process, so the tests that set it put the default
// back at their end.
void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

TEST(ToolPaths, InstalledLayoutFirstThenTheBuildTree) {
  testing::TempDir dir;
  const std::string root = dir.path();
  const std::string program = root + "/bin/packager";
  Touch(program);
  UsePackagerProgram(program);
  struct Case {
    ToolPart part;
    std::string installed;  // below root/lib/quvelta
    std::string built;      // below root
  };
  const Case cases[] = {
      {ToolPart::kWrapper, "wrapper", "wrapper/wrapper"},
      {ToolPart::kLauncher, "launcher", "launcher/launcher"},
      {ToolPart::kUnpack200, "unpack200", "tools/unpack200/unpack200"},
      {ToolPart::kPack200, "pack200", "tools/unpack200/pack200"},
      {ToolPart::kJarInfo, "jarinfo.jar", "packager/jarinfo.jar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    const std::string installed = root + "/lib/quvelta/" + c.installed;
    const std::string built = root + "/" + c.built;
    std::string path, error;
    // Three states in a fixed order: no file, the built one alone, then both. The installed file
    // comes last because it wins over the built one and would hide it.
    EXPECT_FALSE(FindToolPart(c.part, path, error));
    EXPECT_NE(error.find(ToolPartName(c.part)), std::string::npos) << error;
    EXPECT_NE(error.find("looked for " + installed + " and " + built), std::string::npos) << error;
    Touch(built);
    ASSERT_TRUE(FindToolPart(c.part, path, error)) << error;
    EXPECT_EQ(path, built);
    Touch(installed);
    ASSERT_TRUE(FindToolPart(c.part, path, error)) << error;
    EXPECT_EQ(path, installed);
  }
  UsePackagerProgram("");
}

TEST(ToolPaths, ComponentNeedsEachOfItsFiles) {
  testing::TempDir dir;
  const std::string root = dir.path();
  // No program file is made here: the lookup folders follow from the path alone, with root two
  // levels above the program.
  UsePackagerProgram(root + "/bin/packager");
  const std::string folder = root + "/lib/quvelta/component";
  std::string path, error;
  // The parts are added one by one, and the folder counts as missing until the last is there.
  Touch(folder + "/component.jar");
  EXPECT_FALSE(FindToolPart(ToolPart::kComponent, path, error)) << "without lzma64: " << path;
  EXPECT_NE(error.find("looked for " + folder + " and " + root + "/component"), std::string::npos)
      << error;
  Touch(folder + "/lzma64");
  EXPECT_FALSE(FindToolPart(ToolPart::kComponent, path, error)) << "without updates.jar: " << path;
  Touch(folder + "/updates.jar");
  EXPECT_FALSE(FindToolPart(ToolPart::kComponent, path, error)) << "without updates/: " << path;
  Touch(folder + "/updates/quvelta/component/Updates.class");
  ASSERT_TRUE(FindToolPart(ToolPart::kComponent, path, error)) << error;
  // For the component the result is the folder, not one of its files.
  EXPECT_EQ(path, folder);
  UsePackagerProgram("");
}

TEST(ToolPaths, OwnProgramFileByDefault) {
  UsePackagerProgram("");
  // On Linux this link names the running program, here the test itself.
  EXPECT_EQ(PackagerProgram(), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace qv::packager
