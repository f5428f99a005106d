// JOSM as Debian installs it: /usr/share/josm/josm.jar and the three
// library jars its manifest's Class-Path names in /usr/share/java, copied
// into lib/ of the input, with xz.jar, which commons-compress.jar names in
// its own Class-Path (Debian's libxz-java; the packager refuses a Class-Path
// entry that would point at nothing in the input). The manifest spells
// "Main-class:" with a small c and asks for Add-Opens and Add-Exports; the
// jar is a multi-release one; HTTPS needs jdk.crypto.ec, a module that only
// provides a service (no package of it is used, so jdeps does not name it);
// and JOSM restarts itself from sun.java.command.
//
// Debian's copies of the library jars are hidden while the bundle is made
// and runs, as on a machine that never had them: the manifest names them
// by absolute path, and the JVM would take them from there. The sandbox has
// no network; JOSM is told so with --offline=all (else it reports network
// errors in a dialog).
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

constexpr char kLibraries[] = "/usr/share/java";
// In the order the class path takes them: each jar's Class-Path entries
// come right after it.
const char* const kLibraryJars[] = {"commons-compress.jar", "xz.jar", "gettext-commons.jar",
                                    "jmapviewer.jar"};

// Hides `folder` behind an empty one for this process and the programs it
// starts from now on, in a mount namespace of its own.
void Hide(const std::string& folder) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
}

TEST_F(AppTest, JosmStartsFromItsBundleTwice) {
  ASSERT_TRUE(wrappertest::Exists("/usr/share/josm/josm.jar")) << "apt-get install josm";
  Copy("/usr/share/josm/josm.jar", Input() + "/josm.jar");
  std::string classPath = "josm.jar";
  for (const char* jar : kLibraryJars) {
    ASSERT_TRUE(wrappertest::Exists(std::string(kLibraries) + "/" + jar)) << jar;
    Copy(std::string(kLibraries) + "/" + jar, Input() + "/lib/" + jar);
    // xz.jar comes in through commons-compress.jar's Class-Path.
    if (std::string(jar) != "xz.jar") classPath += std::string(":lib/") + jar;
  }
  Hide(kLibraries);
  if (HasFatalFailure()) return;

  AppRecipe app;
  app.name = "JOSM";
  app.mainJar = "josm.jar";
  app.mainClass = "org.openstreetmap.josm.gui.MainApplication";
  app.classPath = classPath;
  // As Debian's /usr/bin/josm starts it; josm.restart lets it restart.
  app.javaOptions = {"-Djosm.restart=true", "-Djava.net.useSystemProxies=true", "-Xmx1g"};
  app.userArgs = {"--offline=all"};
  app.windowTitle = "^Java OpenStreetMap Editor";
  ASSERT_GT(Wrap(app), 0);

  std::vector<Start> starts = StartTwice(app);
  ASSERT_EQ(starts.size(), 2u);
  const Start& first = starts[0];
  if (!first.properties.empty()) {
    std::vector<std::string> expected = {AppDir(app) + "/josm.jar"};
    for (const char* jar : kLibraryJars) expected.push_back(AppDir(app) + "/lib/" + jar);
    EXPECT_EQ(SplitPath(Property(first, "java.class.path")), expected);
    EXPECT_EQ(Property(first, "josm.restart"), "true");
    // The modules of the runtime the application runs on.
    RunResult modules =
        wrappertest::RunProgram(Property(first, "java.home") + "/bin/java", {"--list-modules"});
    EXPECT_TRUE(wrappertest::Contains(modules.out, "jdk.crypto.ec@")) << modules.out;
    EXPECT_TRUE(wrappertest::Contains(modules.out, "java.desktop@")) << modules.out;
  }
  Rewrap(app, "-Xmx1200m");
}

}  // namespace
}  // namespace qv::apptest
