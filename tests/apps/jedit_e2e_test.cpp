// jEdit as Debian installs it (/usr/share/jedit), packaged and started from
// its bundle. jEdit finds its home folder (modes, keymaps, macros,
// properties, startup scripts, the help) from where its jar lies on
// java.class.path, and its manifest asks for Add-Opens: a start that gives
// it the component's class path instead opens a "Fatal Error" dialog about
// a broken installation.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

constexpr char kShare[] = "/usr/share/jedit";

TEST_F(AppTest, JEditStartsFromItsBundleTwice) {
  ASSERT_TRUE(wrappertest::Exists(std::string(kShare) + "/jedit.jar")) << "apt-get install jedit";
  // What jEdit reads from its home folder; doc is a link into
  // /usr/share/doc, where the help jEdit opens on its first start lies.
  for (const char* part :
       {"jedit.jar", "modes", "keymaps", "macros", "properties", "startup", "doc"}) {
    Copy(std::string(kShare) + "/" + part, Input() + "/" + part);
  }
  // A file named on the command line is opened, and names the window.
  std::ofstream(work_ + "/notes.txt") << "jEdit opens what it is given\n";

  AppRecipe app;
  app.name = "jEdit";
  app.mainJar = "jedit.jar";
  app.mainClass = "org.gjt.sp.jedit.jEdit";
  app.javaOptions = {"-Xmx256m"};
  app.userArgs = {work_ + "/notes.txt"};
  app.windowTitle = "^jEdit - notes\\.txt";
  // Thrown by Swing's own text views (GlyphView: "Stale view") in the HTML
  // help page that jEdit's first start opens, when the page's document
  // changes under them: seen once under load on a 2-core CI machine. It is
  // jEdit's and Swing's alone (nothing of ours is on its stack, and nothing
  // we set reaches that document); tests/apps/first_start_faults.sh counts
  // it at first starts under java -cp and from the bundle alike.
  app.ownFaults = {"javax.swing.text.StateInvariantError"};
  ASSERT_GT(Wrap(app), 0);

  std::vector<Start> starts = StartTwice(app);
  for (const Start& s : starts) {
    // jEdit logs what it could not find in its home folder, and goes on.
    EXPECT_FALSE(wrappertest::Contains(s.output, "[error]")) << s.output;
    if (s.properties.empty()) continue;
    EXPECT_EQ(Property(s, "java.class.path"), AppDir(app) + "/jedit.jar");
  }
  Rewrap(app, "-Xmx320m");
}

}  // namespace
}  // namespace qv::apptest
