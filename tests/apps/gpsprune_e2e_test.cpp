// GpsPrune as Debian installs it (/usr/share/gpsprune/gpsprune.jar, started
// by "java -jar"): its manifest's Class-Path names Java 3D's jars by their
// absolute paths in /usr/share/java, which Debian does not install with it,
// and the jar itself by its absolute path. The jar is packaged as it is:
// what its Class-Path names and is missing is left out with a warning, as
// the JVM leaves it out, and what exists outside the input is copied into
// the bundle; the application starts and shows its texts and icons, which
// it reads from its jar.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

constexpr char kJar[] = "/usr/share/gpsprune/gpsprune.jar";

TEST_F(AppTest, GpsPruneStartsFromItsBundleTwice) {
  ASSERT_TRUE(wrappertest::Exists(kJar)) << "apt-get install gpsprune";
  Copy(kJar, Input() + "/gpsprune.jar");

  AppRecipe app;
  app.name = "GpsPrune";
  app.mainJar = "gpsprune.jar";
  app.mainClass = "tim.prune.GpsPrune";
  // As /usr/bin/gpsprune starts it.
  app.javaOptions = {"-Djava.net.preferIPv4Stack=true"};
  app.windowTitle = "^GpsPrune$";
  ASSERT_GT(Wrap(app), 0);
  std::string log = wrappertest::ReadFile(output_ + "/wrap.err");
  // The wrap is run with "--input input", as the messages name it.
  std::string named = "input/gpsprune.jar names '";
  for (const char* jar : {"/usr/share/java/j3dcore.jar", "/usr/share/java/j3dutils.jar",
                          "/usr/share/java/vecmath.jar"}) {
    std::string expected =
        wrappertest::Exists(jar) ? "which is outside the input folder: copied" : "left out";
    size_t at = log.find(named + jar + "' in its Class-Path, ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(wrappertest::Contains(log.substr(at, log.find('\n', at) - at), expected)) << log;
  }
  EXPECT_TRUE(wrappertest::Contains(log, std::string("copied into the bundle as external") + kJar))
      << log;

  std::vector<Start> starts = StartTwice(app);
  for (const Start& s : starts) {
    if (s.properties.empty()) continue;
    std::vector<std::string> classPath = SplitPath(Property(s, "java.class.path"));
    EXPECT_NE(std::find(classPath.begin(), classPath.end(), AppDir(app) + "/external" + kJar),
              classPath.end())
        << Property(s, "java.class.path");
    EXPECT_EQ(Property(s, "java.library.path"), "");
  }
}

}  // namespace
}  // namespace qv::apptest
