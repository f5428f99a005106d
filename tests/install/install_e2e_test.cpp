// The tools as a user gets them: installed with "cmake --install" into a
// prefix that is then moved elsewhere, and from the Debian package that
// "cpack -G DEB" makes, unpacked with dpkg-deb. From either tree, with the
// build and source folders hidden (a private mount namespace with an empty
// folder over each), the installed packager makes a hello-world bundle that
// installs and starts, and says which version made it; a part missing from
// the tree is named with where it was looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

constexpr char kVersion[] = QV_VERSION;
constexpr char kJdkBin[] = "/usr/lib/jvm/java-17-openjdk-amd64/bin/";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

constexpr char kHello[] = R"(package com.example;

public class Hello {
  public static void main(String[] args) {
    System.out.println("Hello, " + System.getProperty("hello.who", "nobody") + "!");
  }
}
)";

// Runs PROGRAM ARGS with an empty tmpfs over the build folder and the
// source folder, so that nothing of theirs can be reached. Status 98 when
// the build folder still shows.
constexpr char kHideBuild[] =
    "for d in \"$1\" \"$2\"; do\n"
    "  if [ -d \"$d\" ]; then mount -t tmpfs -o size=1m qv-hidden \"$d\" || exit 97; fi\n"
    "done\n"
    "[ ! -e \"$1/CMakeCache.txt\" ] || exit 98\n"
    "shift 2\n"
    "exec \"$@\"\n";

class InstalledToolsTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    work_ = dir_.path();
    fs::create_directories(work_ + "/src/com/example");
    std::ofstream(work_ + "/src/com/example/Hello.java") << kHello;
    Must(std::string(kJdkBin) + "javac", {"-d", "classes", "src/com/example/Hello.java"});
    fs::create_directories(work_ + "/libs");
    Must(std::string(kJdkBin) + "jar", {"--create", "--file", "libs/hello.jar", "--main-class",
                                        "com.example.Hello", "-C", "classes", "."});
  }

  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::string& masterFolder = "") {
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 300;
    return RunProgram(program, args, options, masterFolder);
  }

  void Must(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = Run(program, args);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }

  // `program` with `args`, run where the build and the source are hidden.
  RunResult RunHidden(const std::string& program, const std::vector<std::string>& args,
                      const std::string& masterFolder = "") {
    std::vector<std::string> all = {
        "--mount",           "--propagation",      "private", "sh", "-c", kHideBuild, "sh",
        Env("QV_BUILD_DIR"), Env("QV_SOURCE_DIR"), program};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = Run("/usr/bin/unshare", all, masterFolder);
    EXPECT_NE(r.status, 98) << "the build folder is still reachable";
    return r;
  }

  // The whole path of a new user, from the tree whose programs are in
  // `bin` and whose parts are in `parts`.
  void PackageInstallAndStart(const std::string& bin, const std::string& parts) {
    const std::string packager = bin + "/packager";
    RunResult version = RunHidden(packager, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("packager (Quvelta) ") + kVersion + "\n");
    EXPECT_EQ(RunHidden(packager, {"-V"}).out, version.out);

    RunResult keygen = RunHidden(
        packager, {"keygen", "--private", "app.key", "--public", "app.pub", "--bits", "2048"});
    ASSERT_EQ(keygen.status, 0) << keygen.out << keygen.err;
    RunResult made = RunHidden(packager, {"wrap",
                                          "--input",
                                          "libs",
                                          "--main-jar",
                                          "hello.jar",
                                          "--app-name",
                                          "Hello",
                                          "--app-version",
                                          "1",
                                          "--key",
                                          "app.key",
                                          "--java-option",
                                          "-Dhello.who=world",
                                          "--runtime-cache",
                                          work_ + "/runtime-cache",
                                          "--preset",
                                          "1",
                                          "--quiet",
                                          "--out",
                                          "dist/Hello.app"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::string plist = ReadFile(work_ + "/dist/Hello.app/Contents/Info.plist");
    EXPECT_TRUE(Contains(plist, std::string("<key>QuveltaPackagerVersion</key>\n\t<string>") +
                                    kVersion + "</string>"))
        << plist;

    const std::string program = work_ + "/dist/Hello.app/Contents/MacOS/Hello";
    const std::string master = MasterFolderOf("Hello");
    RunResult first = RunHidden(program, {}, master);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(Contains(first.out, "Hello, world!\n")) << first.out;
    EXPECT_TRUE(
        Contains(first.log, std::string("[Extractor] Quvelta wrapper version ") + kVersion + "\n"))
        << first.log;
    RunResult second = RunHidden(program, {});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "Hello, world!\n")) << second.out;
    EXPECT_FALSE(Contains(second.out, "[Unarchiver] [START]")) << "extracted again";

    RunResult launcher =
        RunHidden(packager, {"launcher", "--app-name", "Hello", "--out", "dist/hello-launcher"});
    ASSERT_EQ(launcher.status, 0) << launcher.out << launcher.err;
    RunResult launched =
        RunHidden(work_ + "/dist/hello-launcher",
                  {"-cp", master + "/Quvelta-Hello-1-complete/hello.jar", "com.example.Hello"});
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    EXPECT_TRUE(Contains(launched.out, "Hello, nobody!\n")) << launched.out;

    // Without its wrapper the tree says what is missing and where it looked,
    // before it writes anything.
    fs::rename(parts + "/wrapper", work_ + "/wrapper.moved");
    RunResult broken = RunHidden(
        packager, {"wrap", "--input", "libs", "--main-jar", "hello.jar", "--app-name", "Hello",
                   "--app-version", "2", "--key", "app.key", "--out", "dist/Broken.app"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(Contains(broken.err,
                         "cannot find the wrapper program of the packaging tool; "
                         "looked for " +
                             parts + "/wrapper"))
        << broken.err;
    EXPECT_FALSE(Exists(work_ + "/dist/Broken.app"));
    fs::rename(work_ + "/wrapper.moved", parts + "/wrapper");
  }

  std::string work_;
};

TEST_F(InstalledToolsTest, PrefixMovedElsewhereWorksWithoutTheBuild) {
  const std::string stage = work_ + "/stage";
  Must(QV_CMAKE, {"--install", Env("QV_BUILD_DIR"), "--prefix", stage});
  for (const char* file :
       {"bin/packager", "bin/urlsend", "lib/quvelta/wrapper", "lib/quvelta/launcher",
        "lib/quvelta/component/component.jar", "lib/quvelta/component/updates.jar",
        "lib/quvelta/component/updates/quvelta/component/Updates.class",
        "lib/quvelta/component/lzma64", "lib/quvelta/unpack200", "lib/quvelta/pack200",
        "lib/quvelta/jarinfo.jar"}) {
    EXPECT_TRUE(Exists(stage + "/" + file)) << file;
  }
  // A copy of the prefix, somewhere else, is all there is.
  const std::string prefix = work_ + "/elsewhere/opt/quvelta";
  fs::create_directories(fs::path(prefix).parent_path());
  fs::copy(stage, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(stage);
  PackageInstallAndStart(prefix + "/bin", prefix + "/lib/quvelta");
}

TEST_F(InstalledToolsTest, DebianPackageDeclaresItsDependenciesAndWorksUnpacked) {
  const std::string out = work_ + "/deb";
  Must(QV_CPACK, {"-G", "DEB", "-B", out, "--config", Env("QV_BUILD_DIR") + "/CPackConfig.cmake"});
  const std::string deb = out + "/quvelta_" + std::string(kVersion) + "_amd64.deb";
  ASSERT_TRUE(Exists(deb)) << "no " << deb;

  RunResult info = Run("/usr/bin/dpkg-deb", {"--info", deb});
  ASSERT_EQ(info.status, 0) << info.err;
  auto field = [&](const std::string& name) {
    size_t at = info.out.find("\n " + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return info.out.substr(at, info.out.find('\n', at) - at);
  };
  EXPECT_EQ(field("Package"), "quvelta");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Architecture"), "amd64");
  // Debian's runtime libraries: those linked (found by dpkg-shlibdeps) and
  // those the programs load themselves.
  std::string depends = field("Depends");
  for (const char* lib : {"libc6", "libstdc++6", "liblzma5", "libtomcrypt1", "libcurl4",
                          "libpng16-16", "libx11-6", "libssl3"}) {
    EXPECT_TRUE(Contains(", " + depends + ",", ", " + std::string(lib) + ",") ||
                Contains(", " + depends, ", " + std::string(lib) + " ("))
        << lib << " in " << depends;
  }
  EXPECT_FALSE(Contains(depends, "jdk")) << "a JDK is recommended, not required: " << depends;
  EXPECT_TRUE(Contains(field("Recommends"), "openjdk-17-jdk-headless")) << info.out;

  const std::string root = work_ + "/unpacked";
  Must("/usr/bin/dpkg-deb", {"-x", deb, root});
  PackageInstallAndStart(root + "/usr/bin", root + "/usr/lib/quvelta");
}

}  // namespace
}  // namespace qv::wrappertest
