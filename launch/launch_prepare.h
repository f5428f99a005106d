// What a start writes before it runs its plan: its copy of java and its
// launch-properties file. Private to launch/.
#pragma once

#include "common/status.h"
#include "launch/launch_plan.h"

namespace qv {

// For kLaunchApplication, makes the start's copy of java, named by the
// launch file's App Name, in the runtime's bin folder (or, with a shared
// master folder, in this user's own runtime folder beside it) and sets
// plan.executable to it; without a folder for the copy, the runtime's java
// itself. For kLaunchCompatibilityTest, plan.executable is the java to
// test. Then writes the launch-properties file into plan.propertiesFolder
// and sets plan.propertiesPath. System (logged) when that file cannot be
// created or written whole: the Java side cannot run without its
// properties, and the wrapper ends with 99.
Status PrepareLaunch(LaunchPlan& plan);

}  // namespace qv
