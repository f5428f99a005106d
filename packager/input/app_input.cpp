#include "packager/input/app_input.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "packager/input/input_tree.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// `rel` made '/'-separated and normal; empty when it leads out of the
// folder it is relative to (absolute, or ".." past its top).
std::string InsidePath(const std::string& rel) {
  fs::path p = fs::path(rel).lexically_normal();
  if (rel.empty() || p.is_absolute() || p.empty() || p == ".") return "";
  if (*p.begin() == "..") return "";
  std::string s = p.generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The endings of the files System.loadLibrary takes on Linux and macOS.
bool IsNativeLibrary(const std::string& name) {
  return EndsWith(name, ".so") || EndsWith(name, ".dylib") || EndsWith(name, ".jnilib");
}

std::string BaseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Whether `path` is `folder` or below it (both absolute and normal).
bool Below(const fs::path& path, const fs::path& folder) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end() && !f->empty(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// `folder` absolute and normal, without a trailing '/'.
fs::path NormalFolder(const std::string& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// The folder of the version folder that takes what lies outside the
// input: "external", or the first "external-N" that the input does not use.
std::string OutsideFolderName(const fs::path& input) {
  std::error_code ec;
  std::string name = "external";
  for (int n = 2; fs::exists(fs::symlink_status(input / name, ec)); ++n) {
    name = "external-" + std::to_string(n);
  }
  return name;
}

// Builds the class path as the JVM's class loader searches it: each entry
// in order, the entries a jar's Class-Path names right after that jar
// (depth first), each file once. What lies outside the input gets its place
// below the outside folder.
class ClassPathBuilder {
 public:
  ClassPathBuilder(const Jdk& jdk, const std::string& inputFolder, AppLayout& layout)
      : jdk_(jdk),
        input_(inputFolder),
        root_(NormalFolder(inputFolder)),
        outsideFolder_(OutsideFolderName(root_)),
        layout_(layout) {}

  // Where `rel` (an entry of the class path) is on this machine.
  fs::path Disk(const std::string& rel) const {
    auto it = disk_.find(rel);
    return it != disk_.end() ? it->second : root_ / rel;
  }

  // The place in the version folder of the existing file or folder
  // `path` (absolute or relative to the input): its path below the input,
  // or, outside it, below the outside folder, noted as a copy.
  std::string Place(const fs::path& path) {
    fs::path file = (root_ / path).lexically_normal();
    if (Below(file, root_)) {
      std::string relative = file.lexically_relative(root_).lexically_normal().generic_string();
      // The input folder itself (-cp . of a folder of classes).
      if (relative.empty() || relative == "." || relative == "./") return ".";
      std::string inside = InsidePath(relative);
      if (!inside.empty()) return inside;
    }
    std::string rel = (fs::path(outsideFolder_) / file.relative_path()).generic_string();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (disk_.emplace(rel, file).second) layout_.outside.push_back({file.string(), rel});
    return rel;
  }

  // Takes back the copy Place made for `rel`, when there is one.
  void Unplace(const std::string& rel) {
    if (disk_.erase(rel) == 0) return;
    std::erase_if(layout_.outside, [&](const OutsideCopy& c) { return c.rel == rel; });
  }

  // Why the folder `path` (of --class-path or --native) cannot be copied
  // in: it holds the input itself (".."); empty when it can.
  std::string CannotCopy(const fs::path& path) const {
    fs::path file = (root_ / path).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(file, ec) && !Below(file, root_) && Below(root_, file)) {
      return "holds the input folder itself";
    }
    return "";
  }

  // Reads every jar named in `rels` that has not been read (one JVM start).
  bool Read(const std::vector<std::string>& rels, const std::string& className,
            std::string& error) {
    std::vector<std::string> paths, asked;
    for (const std::string& rel : rels) {
      if (facts_.count(rel) || fs::is_directory(Disk(rel))) continue;
      paths.push_back(Disk(rel).string());
      asked.push_back(rel);
    }
    std::vector<JarFacts> facts;
    if (!ReadJars(jdk_, paths, className, facts, error)) return false;
    for (size_t i = 0; i < asked.size(); ++i) facts_[asked[i]] = std::move(facts[i]);
    return true;
  }

  const JarFacts* Facts(const std::string& rel) const {
    auto it = facts_.find(rel);
    return it == facts_.end() ? nullptr : &it->second;
  }

  // Adds `rel` and, after it, what its Class-Path names; reads the jars
  // that are reached for the first time.
  // `namedBy` is the warning's start for an entry a Class-Path names: the
  // JVM passes over one it cannot open, and so does the bundle; empty for
  // the class path's own entries, which must be jars or folders.
  bool Add(const std::string& rel, const std::string& namedBy, std::string& error) {
    if (seen_.count(rel)) return true;
    fs::path disk = Disk(rel);
    if (!fs::is_directory(disk)) {
      if (!Read({rel}, "", error)) return false;
      const JarFacts& jar = facts_[rel];
      if (!jar.problem.empty() && !namedBy.empty()) {
        layout_.notes.push_back("warning: " + namedBy + ", which cannot be read as a jar (" +
                                jar.problem +
                                "): left out of the class path, as the JVM leaves it out");
        // Nothing but what the JVM would load is copied from outside.
        Unplace(rel);
        return true;
      }
      if (!jar.problem.empty()) {
        error = "cannot read " + Shown(rel) + " as a jar (" + jar.problem +
                "): remove it from the input folder, or leave it out with --class-path";
        return false;
      }
    }
    seen_.insert(rel);
    layout_.classPath.push_back(rel);
    layout_.jarFiles.push_back(disk.string());
    if (!namedBy.empty() && disk_.count(rel)) {
      layout_.notes.push_back("note: " + namedBy + ", which is outside the input folder: " +
                              "copied into the bundle as " + rel);
    }
    if (fs::is_directory(disk)) return true;
    const JarFacts& jar = facts_[rel];
    std::vector<std::pair<std::string, std::string>> named;  // entry, warning's start
    for (const ClassPathReference& ref : jar.classPath) {
      std::string where = Shown(rel) + " names '" + ref.entry + "' in its Class-Path";
      // The JVM passes over what it cannot open, and so does the bundle.
      auto leaveOut = [&](const std::string& why) {
        layout_.notes.push_back("warning: " + where + ", " + why +
                                ": left out of the class path, as the JVM leaves it out");
      };
      if (ref.file.empty()) {
        leaveOut("which is not a file");
        continue;
      }
      fs::path file = fs::path(ref.file).lexically_normal();
      bool folderEntry = EndsWith(ref.entry, "/");
      std::error_code ec;
      fs::file_status st = fs::status(file, ec);
      if (!fs::exists(st)) {
        leaveOut("but there is no " + file.string());
        continue;
      }
      if (fs::is_directory(st) && !folderEntry) {
        leaveOut("a folder without the trailing '/' that makes it one for the JVM");
        continue;
      }
      if (!fs::is_directory(st) && folderEntry) {
        leaveOut("a file where the trailing '/' asks for a folder");
        continue;
      }
      // A jar's manifest may name any folder of this machine: only the
      // packager's user decides which of them to ship.
      if (fs::is_directory(st) && !Below(file, root_)) {
        leaveOut(
            "a folder outside the input folder (copy it into the input folder, or give it "
            "with --class-path, to ship it)");
        continue;
      }
      named.emplace_back(Place(file), where);
    }
    std::vector<std::string> targets;
    for (const auto& n : named) targets.push_back(n.first);
    if (!Read(targets, "", error)) return false;
    for (const auto& [target, where] : named) {
      if (!Add(target, where, error)) return false;
    }
    return true;
  }

  // Whether the class path holds `className` (dotted) in one of its jars or
  // folders, as java -cp would find it.
  bool HasClass(const std::string& className, bool& found, std::string& error) {
    found = false;
    std::string file = className;
    std::replace(file.begin(), file.end(), '.', '/');
    file += ".class";
    std::vector<std::string> jars;
    for (const std::string& rel : layout_.classPath) {
      std::error_code ec;
      if (fs::is_directory(Disk(rel), ec)) {
        if (fs::is_regular_file(Disk(rel) / file, ec)) found = true;
      } else {
        jars.push_back(Disk(rel).string());
      }
    }
    if (found) return true;
    std::vector<JarFacts> facts;
    if (!ReadJars(jdk_, jars, className, facts, error)) return false;
    for (const JarFacts& f : facts) found = found || f.hasClass;
    return true;
  }

  // How messages name `rel`: in the input, or where it is outside.
  std::string Shown(const std::string& rel) const {
    auto it = disk_.find(rel);
    return it != disk_.end() ? it->second.string() : input_ + "/" + rel;
  }

 private:
  const Jdk& jdk_;
  std::string input_;
  fs::path root_;
  std::string outsideFolder_;
  AppLayout& layout_;
  std::map<std::string, fs::path> disk_;  // outside entries: where they are
  std::map<std::string, JarFacts> facts_;
  std::set<std::string> seen_;
};

// The folders of the natives (--native and the input's own), and notes on
// what the jars of the class path carry or load that the bundle lacks.
bool CheckNatives(const Jdk& jdk, const AppInput& input, const std::vector<std::string>& files,
                  ClassPathBuilder& builder, AppLayout& layout, std::string& error) {
  std::set<std::string> folders;
  std::set<std::string> held;  // file names of the native libraries the bundle holds
  for (const std::string& rel : files) {
    if (!IsNativeLibrary(rel)) continue;
    std::string parent = fs::path(rel).parent_path().generic_string();
    folders.insert(parent);
    held.insert(BaseName(rel));
  }
  for (const std::string& given : input.natives) {
    fs::path path = fs::path(input.inputFolder) / given;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
      error = "the --native entry " + given + " does not exist" +
              (fs::path(given).is_absolute() ? "" : " in " + input.inputFolder) +
              ": give the native libraries' files or folders, relative to --input or absolute";
      return false;
    }
    if (std::string why = builder.CannotCopy(path); !why.empty()) {
      error = "the --native entry " + given + " " + why + ": give the folder of the libraries";
      return false;
    }
    std::string rel = builder.Place(fs::absolute(path));
    if (fs::is_directory(st)) {
      folders.insert(rel);
      for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        held.insert(it->path().filename().string());
      }
    } else {
      folders.insert(fs::path(rel).parent_path().generic_string());
      held.insert(BaseName(rel));
    }
  }
  layout.libraryPath.assign(folders.begin(), folders.end());

  // The runtime's own libraries are found by every loadLibrary.
  std::set<std::string> runtime;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(jdk.home) / "lib", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    runtime.insert(it->path().filename().string());
  }
  auto holds = [&](const std::string& name) {
    for (const char* ending : {".so", ".dylib", ".jnilib"}) {
      std::string file = "lib" + name + ending;
      if (held.count(file) || runtime.count(file)) return true;
    }
    return false;
  };
  for (const std::string& rel : layout.classPath) {
    const JarFacts* jar = builder.Facts(rel);
    if (!jar) continue;
    for (const std::string& entry : jar->nativeEntries) {
      if (held.count(BaseName(entry))) continue;
      layout.notes.push_back("note: " + builder.Shown(rel) + " carries the native library " +
                             entry +
                             ", which the bundle's native folders do not hold: an application "
                             "that loads it with System.loadLibrary needs it as a file, given "
                             "with --native");
    }
    for (const std::string& name : jar->loadsLibraries) {
      if (holds(name)) continue;
      layout.notes.push_back(
          "warning: " + builder.Shown(rel) + " loads the native library '" + name +
          "' (System.loadLibrary), which the bundle does not hold: " + "give its file (lib" + name +
          ".so) with --native or put it into " + "the input folder");
    }
  }
  return true;
}

}  // namespace

bool CheckAppInput(const Jdk& jdk, AppInput& input, AppLayout& layout, std::string& error) {
  layout = AppLayout();
  std::error_code ec;
  if (!fs::is_directory(input.inputFolder, ec)) {
    error = "no input folder at " + input.inputFolder +
            ": give --input the folder that holds the application's jars";
    return false;
  }
  std::string mainJar = InsidePath(input.mainJar);
  if (mainJar.empty() || !fs::is_regular_file(fs::path(input.inputFolder) / mainJar, ec)) {
    error = "no main jar " + input.mainJar + " in " + input.inputFolder +
            ": give --main-jar the jar's name inside the --input folder";
    return false;
  }

  ClassPathBuilder builder(jdk, input.inputFolder, layout);
  // The class path before the Class-Path entries: --class-path as given
  // (the main jar first when it does not place it), else every jar of the
  // input in byte order of the path, the main jar first.
  std::vector<std::string> base;
  std::vector<std::string> inputJars;
  std::vector<std::string> inputFiles = InputFiles(input.inputFolder, &layout.notes);
  for (const std::string& rel : inputFiles) {
    if (EndsWith(rel, ".jar")) inputJars.push_back(rel);
  }
  if (!input.classPath.empty()) {
    std::stringstream parts(input.classPath);
    std::vector<std::string> given;
    for (std::string part; std::getline(parts, part, ':');) {
      if (part.empty()) continue;
      // "DIR/*" is every jar of DIR (not below it), as java -cp takes it;
      // in byte order of the name, where java takes the folder's order.
      if (part != "*" && !EndsWith(part, "/*")) {
        given.push_back(part);
        continue;
      }
      std::string folder = part.substr(0, part.size() - 1);
      fs::path dir = fs::path(input.inputFolder) / folder;
      if (!fs::is_directory(dir, ec)) {
        error = "the --class-path entry " + part + " names no folder" +
                (fs::path(part).is_absolute() ? "" : " in " + input.inputFolder) +
                ": give DIR/* for the jars of a folder DIR";
        return false;
      }
      std::vector<std::string> jars;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        std::string name = it->path().filename().string();
        if ((EndsWith(name, ".jar") || EndsWith(name, ".JAR")) && fs::is_regular_file(it->path()))
          jars.push_back(folder + name);
      }
      std::sort(jars.begin(), jars.end());
      given.insert(given.end(), jars.begin(), jars.end());
    }
    for (const std::string& part : given) {
      fs::path file = fs::path(input.inputFolder) / part;
      if (!fs::exists(file, ec)) {
        error = "the --class-path entry " + part + " does not exist" +
                (fs::path(part).is_absolute() ? "" : " in " + input.inputFolder) +
                ": give the jars' and folders' paths relative to --input, or absolute";
        return false;
      }
      if (std::string why = builder.CannotCopy(file); !why.empty()) {
        error = "the --class-path entry " + part + " " + why +
                ": give the folders that hold the classes";
        return false;
      }
      size_t copies = layout.outside.size();
      std::string rel = builder.Place(fs::absolute(file));
      if (layout.outside.size() > copies) {
        layout.notes.push_back("note: the --class-path entry " + part +
                               " is outside the input folder: copied into the bundle as " + rel);
      }
      base.push_back(rel);
    }
    if (std::find(base.begin(), base.end(), mainJar) == base.end()) {
      base.insert(base.begin(), mainJar);
    }
  } else {
    base.push_back(mainJar);
    for (const std::string& rel : inputJars) {
      if (rel != mainJar) base.push_back(rel);
    }
  }

  // One JVM start reads them all, and tells for each whether it holds the
  // main class (its own Main-Class when none is given).
  if (!builder.Read(base, input.mainClass, error)) return false;
  const JarFacts& main = *builder.Facts(mainJar);
  if (!main.problem.empty()) {
    error = "cannot read " + input.mainJar + " as a jar: " + main.problem;
    return false;
  }
  layout.addOpens = main.addOpens;
  layout.addExports = main.addExports;
  layout.enableNativeAccess = main.enableNativeAccess;
  bool found = main.hasClass;
  if (input.needsMainClass && input.mainClass.empty()) {
    input.mainClass = main.mainClass;
    if (input.mainClass.empty()) {
      error = input.mainJar + " names no Main-Class in its manifest: give --main-class";
      return false;
    }
  }
  for (const std::string& rel : base) {
    if (!builder.Add(rel, "", error)) return false;
  }
  std::set<std::string> onPath(layout.classPath.begin(), layout.classPath.end());
  for (const std::string& rel : inputJars) {
    if (!onPath.count(rel))
      layout.otherJars.push_back(
          (fs::absolute(input.inputFolder) / rel).lexically_normal().string());
  }
  if (!CheckNatives(jdk, input, inputFiles, builder, layout, error)) return false;
  if (!input.needsMainClass) return true;

  // The main class may live in any jar or folder of the class path, as for
  // java -cp.
  if (!found && !builder.HasClass(input.mainClass, found, error)) return false;
  if (!found) {
    error = "the main class " + input.mainClass + " is not in " + input.mainJar +
            ": give --main-class the class with main (in a jar of the class path), in dotted "
            "form (such as com.example.Main)";
    return false;
  }
  return true;
}

}  // namespace qv::packager
