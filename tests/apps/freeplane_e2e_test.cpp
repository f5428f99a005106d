// Freeplane as Debian installs it: an OSGi application (Knopflerfish) in
// /usr/share/freeplane whose bundles name their libraries in
// Bundle-ClassPath relative to their own folder, up into /usr/share/java and
// /usr/share/maven-repo. The input folder is a copy of the parts of
// /usr/share it needs, in their relative places. /usr/bin/freeplane starts
// it as "java -Xmx512m -Dorg.freeplane.basedirectory=<folder> ... -jar
// freeplanelauncher.jar" (whose Class-Path is framework.jar); the launcher
// installs a SecurityManager with the folder's freeplane.policy, which
// grants the base directory's code every permission. Here the base
// directory is given as $APPDIR/freeplane, which the launch expands to the
// installed version folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

namespace fs = std::filesystem;

constexpr char kShare[] = "/usr/share";

// The Bundle-ClassPath entries of a bundle's manifest (continuation lines
// start with a blank).
std::vector<std::string> BundleClassPath(const std::string& manifest) {
  std::string header;
  bool in = false;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in && !line.empty() && line[0] == ' ') {
      header += line.substr(1);
    } else {
      in = line.rfind("Bundle-ClassPath:", 0) == 0;
      if (in) header = line.substr(17);
    }
  }
  std::vector<std::string> entries;
  std::stringstream parts(header);
  for (std::string part; std::getline(parts, part, ',');) {
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) entries.push_back(part.substr(start));
  }
  return entries;
}

TEST_F(AppTest, FreeplaneStartsFromItsBundleTwice) {
  std::string share = std::string(kShare) + "/freeplane";
  ASSERT_TRUE(wrappertest::Exists(share + "/freeplanelauncher.jar")) << "apt-get install freeplane";
  Copy(share, Input() + "/freeplane");
  // Each bundle's libraries outside the freeplane folder, at the same place
  // relative to it. Debian leaves a few out (annotations, ant, servlet);
  // Freeplane starts without them there too.
  int libraries = 0;
  for (const char* group : {"core", "plugins"}) {
    for (const auto& bundle : fs::directory_iterator(share + "/" + group)) {
      for (const std::string& entry :
           BundleClassPath(wrappertest::ReadFile(bundle.path() / "META-INF/MANIFEST.MF"))) {
        if (entry.rfind("../", 0) != 0) continue;
        fs::path from = (bundle.path() / entry).lexically_normal();
        if (!fs::exists(from)) continue;
        Copy(from, Input() + "/" + from.lexically_relative(kShare).string());
        ++libraries;
      }
    }
  }
  ASSERT_GT(libraries, 20) << "the bundles name their libraries in Bundle-ClassPath";

  AppRecipe app;
  app.name = "Freeplane";
  app.mainJar = "freeplane/freeplanelauncher.jar";
  app.mainClass = "org.freeplane.launcher.Launcher";
  app.classPath = "freeplane/freeplanelauncher.jar:freeplane/framework.jar";
  app.javaOptions = {"-Dorg.freeplane.basedirectory=$APPDIR/freeplane",
                     "-Dorg.freeplane.globalresourcedir=$APPDIR/freeplane/resources",
                     "-Dswing.systemlaf=javax.swing.plaf.metal.MetalLookAndFeel", "-Xmx512m"};
  app.windowTitle = "Freeplane - Mind map mode";
  ASSERT_GT(Wrap(app), 0);

  std::vector<Start> starts = StartTwice(app);
  for (const Start& s : starts) {
    if (s.properties.empty()) continue;
    std::string base = AppDir(app) + "/freeplane";
    EXPECT_EQ(SplitPath(Property(s, "java.class.path")),
              (std::vector<std::string>{base + "/freeplanelauncher.jar", base + "/framework.jar"}));
    EXPECT_EQ(Property(s, "org.freeplane.basedirectory"), base);
    EXPECT_EQ(Property(s, "org.freeplane.globalresourcedir"), base + "/resources");
    // The launcher sets the policy from the base directory.
    EXPECT_EQ(Property(s, "java.security.policy"), base + "/freeplane.policy");
  }
  Rewrap(app, "-Xmx640m");
}

}  // namespace
}  // namespace qv::apptest
