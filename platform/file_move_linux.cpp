/*
 * Tries a plain rename first and falls back to copy-then-delete only when the rename reports
 * EXDEV, turning each failure into a message for the caller.
 */
#include "platform/file_move.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv::platform {

namespace fs = std::filesystem;

bool MoveItem(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing item;
  // rename alone would silently replace a file here.
  if (fs::exists(fs::symlink_status(to, ec))) {
    if (error)
      *error =
          "\"" + to + "\" couldn't be moved because an item with the same name already exists.";
    return false;
  }
  fs::rename(from, to, ec);
  if (!ec) return true;
  if (ec.value() != EXDEV) {
    if (error) *error = "\"" + from + "\" couldn't be moved: " + ec.message();
    return false;
  }
  // Across file systems the file manager copies and then removes the source.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A separate code keeps ec intact for the message while the partial copy is cleared.
    std::error_code ignored;
    fs::remove_all(to, ignored);
    if (error) *error = "\"" + from + "\" couldn't be copied: " + ec.message();
    return false;
  }
  fs::remove_all(from, ec);
  if (ec) {
    if (error) *error = "\"" + from + "\" was copied but couldn't be removed: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace qv::platform
