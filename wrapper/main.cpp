// The wrapper program: the developer test switches, then the application
// object, the URL handler and the worker thread that runs the install flow,
// while the main thread runs the event loop until the worker ends the process.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "runtime/jre_bundle.h"
#include "ui/url_handler.h"
#include "update/updater.h"
#include "wrapper/flow.h"
#include "wrapper/test_switches.h"
#include "wrapper/uninstall_switch.h"

namespace {

// Written by main before the worker starts, only read afterwards.
int gArgCount = 0;
char** gArgs = nullptr;

// What main returns should the event loop ever end; nothing changes it.
int gStatus = 0;

void* Worker(void*) {
  using namespace qv::wrapper;
  if (gArgCount >= 2 && strcmp(gArgs[1], "-TESTSPLASH") == 0) RunSplashDemonstration();
  bool prepareOnly = strcmp(gArgs[gArgCount - 1], "QVPREPARE_FOR_LAUNCH_ONLY") == 0;
  printf("Extracting wrapper tail...\n");
  fflush(stdout);
  std::vector<std::string> args(gArgs + 1, gArgs + gArgCount);
  // A shell that found the program in the PATH hands over only its bare
  // name, which names no file here; the system knows which file runs.
  std::string programPath = gArgs[0];
  if (programPath.find('/') == std::string::npos) {
    std::string own = qv::platform::MainExecutablePath();
    if (!own.empty()) programPath = own;
  }
  ExtractorMain(programPath, args, prepareOnly);
}

// Names the application menu's items after the bundle.
void RenameMenuItems(const std::optional<std::string>& bundleName) {
  qv::platform::LoadNib("/System/Library/Frameworks/JavaVM.framework", "DefaultApp", "nib");
  if (!bundleName) return;
  for (int i = 0; i < qv::platform::ApplicationMenuItemCount(); ++i) {
    qv::platform::SetApplicationMenuItemTitle(
        i, qv::wrapper::FormatMenuTitle(qv::platform::ApplicationMenuItemTitle(i), *bundleName));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 1) return 1;
  if (argc >= 2 && strcmp(argv[1], update::kUpdaterSwitch) == 0) {
    // The updater never runs the install flow, which would start another.
    update::UpdaterSettings updater;
    if (!update::ReadUpdaterArguments(argc, argv, updater)) return 2;
    return update::RunUpdater(updater);
  }
  if (argc == 2 && strcmp(argv[1], wrapper::kUninstallSwitch) == 0) {
    std::string programPath = argv[0];
    if (programPath.find('/') == std::string::npos) programPath = platform::MainExecutablePath();
    return wrapper::RunUninstall(programPath);
  }
  if (argc >= 3) {
    std::string first = argv[1];
    if (first == "--marbletalk-extracttest") return wrapper::RunExtractTest();
    if (first == "--marbletalk-downloadtest2") return wrapper::RunDownloadAndExtractTest(argv[2]);
    if (first == "--marbletalk-downloadtest") return wrapper::RunDownloadTest(argv[2]);
  }
  platform::SystemLog("------------OSsX Wrapper Start-------------\n");
  for (int i = 0; i < argc; ++i) platform::SystemLogF("main(%d)=%s\n", i, argv[i]);

  platform::SystemLog("Starting up runner\n");
  gArgCount = argc;
  gArgs = argv;

  platform::InitMainThread();
  platform::SystemLog("Created application\n");
  RegisterURLHandler();
  platform::SystemLog("Registered OS X Event Listener\n");

  pthread_t worker;
  if (pthread_create(&worker, nullptr, Worker, nullptr) != 0) {
    platform::SystemLog("Unable to start the worker thread\n");
    return 1;
  }

  std::optional<std::string> bundleName = platform::MainBundleName();
  platform::SystemLogF("String is %s\n", bundleName ? bundleName->c_str() : "(null)");
  RenameMenuItems(bundleName);

  platform::RunMainLoop();
  return gStatus;
}
