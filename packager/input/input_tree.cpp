/*
 * Walks an input folder and reports what it finds to a set of callbacks, which either list the
 * files or copy the tree. Walk lists a folder and hands its children to Entry, which settles
 * symbolic links; Entity then calls the callbacks and goes back into Walk for folders. Two paths
 * travel together, the place on disk and the name in the copy, and they part once a link out of
 * the folder is followed. InputFiles and CopyInputTree drive the same Walker, so the list and the
 * copy follow the same rules.
 */
#include "packager/input/input_tree.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// What the walk finds, by path relative to the input folder.
struct Visitor {
  // A callback left unset counts as success, and a false from one of these three stops the whole
  // walk. It must set the error text itself, because the walker adds none.
  std::function<bool(const std::string& rel)> folder;
  std::function<bool(const std::string& rel, const fs::path& source)> file;
  std::function<bool(const std::string& rel, const fs::path& target)> link;  // target relative
  std::function<void(const std::string& rel, const std::string& why)> skipped;
};

// Compares whole path components, so /opt/app holds /opt/app/lib but not /opt/app2. A path equal
// to the root counts as inside. Both paths must be canonical, as links and ".." are not resolved
// here.
bool Inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

class Walker {
 public:
  Walker(const fs::path& root, const Visitor& visitor) : root_(root), visitor_(visitor) {}

  // The entries of the folder `disk`, which the copy holds at `rel`.
  bool Walk(const fs::path& disk, const std::string& rel, std::string& error) {
    std::error_code ec;
    fs::path real = fs::canonical(disk, ec);
    // A folder that holds itself through a link out and back in is copied
    // once.
    if (ec || !stack_.insert(real.string()).second) {
      if (visitor_.skipped) visitor_.skipped(rel, "a link into a folder that holds it");
      return true;
    }
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(disk, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) {
      error = "cannot list " + disk.string() + ": " + ec.message();
      return false;
    }
    // Directory order differs between file systems; sorting makes the walk repeatable.
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
      std::string childRel =
          rel.empty() ? child.filename().string() : rel + "/" + child.filename().string();
      if (!Entry(child, childRel, error)) return false;
    }
    // Taken off again so that the set holds just the folders above the current one: two sibling
    // links to the same outside folder are both copied.
    stack_.erase(real.string());
    return true;
  }

 private:
  bool Entry(const fs::path& disk, const std::string& rel, std::string& error) {
    std::error_code ec;
    fs::file_status own = fs::symlink_status(disk, ec);
    if (fs::is_symlink(own)) {
      fs::path target = fs::canonical(disk, ec);
      if (ec) {
        if (visitor_.skipped) visitor_.skipped(rel, "a link to something that does not exist");
        return true;
      }
      if (Inside(root_, target)) {
        if (!visitor_.link) return true;
        // The link's text must be relative to the folder the link lies in: for a link lib/a/x to
        // the file lib/b/y, `from` is lib/a and the target becomes ../b/y.
        fs::path from = fs::path(rel).parent_path();
        return visitor_.link(rel, fs::relative(target, root_).lexically_relative(from));
      }
      own = fs::status(target, ec);
      // The entry keeps the link's name in `rel` while its content is read from the target.
      return Entity(own, target, rel, error);
    }
    return Entity(own, disk, rel, error);
  }

  bool Entity(const fs::file_status& st, const fs::path& disk, const std::string& rel,
              std::string& error) {
    if (fs::is_directory(st)) {
      // Reported before its entries, so that the copy has the folder in place when the first file
      // arrives.
      if (visitor_.folder && !visitor_.folder(rel)) return false;
      return Walk(disk, rel, error);
    }
    if (fs::is_regular_file(st)) return !visitor_.file || visitor_.file(rel, disk);
    if (visitor_.skipped) visitor_.skipped(rel, "neither a file nor a folder");
    return true;
  }

  fs::path root_;
  const Visitor& visitor_;
  std::set<std::string> stack_;  // real paths of the folders being walked
};

}  // namespace

std::vector<std::string> InputFiles(const std::string& inputFolder,
                                    std::vector<std::string>* notes) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::path root = fs::canonical(inputFolder, ec);
  if (ec) return files;
  Visitor visitor;
  visitor.file = [&files](const std::string& rel, const fs::path&) {
    files.push_back(rel);
    return true;
  };
  if (notes) {
    visitor.skipped = [notes, &inputFolder](const std::string& rel, const std::string& why) {
      notes->push_back("left out " + inputFolder + "/" + rel + ": " + why);
    };
  }
  Walker walker(root, visitor);
  std::string ignored;
  walker.Walk(root, "", ignored);
  // The walk orders by component and gives a/b before a.txt; in byte order a.txt comes first,
  // since '.' sorts before '/'.
  std::sort(files.begin(), files.end());
  return files;
}

bool CopyInputTree(const std::string& inputFolder, const std::string& out, std::string& error) {
  std::error_code ec;
  fs::path root = fs::canonical(inputFolder, ec);
  if (!ec) fs::create_directories(out, ec);
  if (ec) {
    error = "cannot copy " + inputFolder + " to " + out + ": " + ec.message();
    return false;
  }
  fs::path to = out;
  Visitor visitor;
  visitor.folder = [&](const std::string& rel) {
    fs::create_directories(to / rel, ec);
    if (ec) error = "cannot create " + (to / rel).string() + ": " + ec.message();
    return !ec;
  };
  visitor.file = [&](const std::string& rel, const fs::path& source) {
    fs::copy_file(source, to / rel, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot copy " + source.string() + ": " + ec.message();
    return !ec;
  };
  visitor.link = [&](const std::string& rel, const fs::path& target) {
    fs::create_symlink(target, to / rel, ec);
    if (ec) error = "cannot make the link " + (to / rel).string() + ": " + ec.message();
    return !ec;
  };
  Walker walker(root, visitor);
  return walker.Walk(root, "", error);
}

}  // namespace qv::packager
