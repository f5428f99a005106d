// The options that name an application's input, as "packager wrap" and
// "packager publish" both take them (--input, --main-jar, --main-class,
// --class-path, --native, --java-option, --arguments, --display-version,
// --splash).
#pragma once

#include <string>

#include "packager/input/app_input.h"
#include "packager/support/command_args.h"

namespace qv::packager {

// The input the command line `l` names for the application `appName`;
// options not given stay empty. Nothing is checked here (CheckAppInput).
AppInput InputFromOptions(const CommandLine& l, const std::string& appName);

}  // namespace qv::packager
