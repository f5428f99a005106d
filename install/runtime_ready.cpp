#include "install/runtime_ready.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "common/threads.h"
#include "launch/spawner.h"
#include "runtime/jre_bundle.h"
#include "runtime/runtime_archive.h"

namespace qv::install {

std::string StagedJavaHome(const std::string& folder) {
  std::string home = PathJoin(folder, {"Contents", "Home"});
  std::string subJre = PathJoin(home, {"jre"});
  struct stat st {};
  if (stat(subJre.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return subJre;
  if (stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return home;
  return folder;
}

// The check costs a few tens of milliseconds, the dump most of a second on
// one core (jlink's --generate-cds-archive makes an archive the JVM may
// accept). The dump's result is not examined: without an archive the
// runtime still runs, only slower to start. The runtime's files are flushed
// to disk meanwhile, so the flush before the folder's final name has little
// left to write but the dump's own file. That later flush is the one that
// counts, so a failure of this one is of no consequence.
void RegenerateClassData(const std::string& folder) {
  std::thread flush;
  bool flushing = TryStartThread(flush, [folder] { FlushFileSystemOf(folder); });
  std::string java = LocateJava(folder);
  if (!RuntimeClassDataAccepted(java)) {
    std::unique_ptr<Spawner> spawner = CreateSpawner();
    SetSpawnerExe(*spawner, java.c_str());
    AddSpawnerArg(*spawner, "-Xshare:dump");
    runSpawnerAndWait(*spawner);
    FreeSpawner(std::move(spawner));
  }
  if (flushing) flush.join();
}

void ReadyRuntime(const std::string& folder, const char* logPrefix) {
  // Before anything runs from it: the dump runs its java.
  MakeRuntimeProgramsExecutable(folder);
  if (logPrefix) LogLine("%s Regenerating jsa...\n", logPrefix);
  RegenerateClassData(folder);
}

bool SealRuntime(const std::string& folder, const std::string& caCertsOverride, bool say) {
  std::string stagedHome = StagedJavaHome(folder);
  if (say) LogLine("[Extractor] JRE setup. Overriding cacerts.\n");
  OverrideCACerts(caCertsOverride, stagedHome);
  if (say) LogLine("[Extractor] Ensuring JRE bin is writable.\n");
  if (chmod(PathJoin(stagedHome, {"bin"}).c_str(), 0755) == 0) return true;
  if (say) {
    LogError("Error setting bin dir to writeable! (%s)\n", strerror(errno));
  } else {
    LogError("Error setting bin dir to writeable!\n");
  }
  return false;
}

}  // namespace qv::install
