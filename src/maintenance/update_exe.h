#pragma once
// Hands the installation over to the separate updater: starts a fresh copy "AutoUpdateTmp" of
// "AutoUpdate" from the installation folder (the original when no copy can be made), detached in
// a session of its own, and returns at once. A missing updater is not started: a Warning says so.

#include "platform/process.h"

#include <string>

namespace PubUtils {

// The updater program of an installation: installDir + "/AutoUpdate".
std::string UpdaterPath(const std::string& installDir);

// True when the updater is a regular file this process may run; else errno tells why not.
bool IsUpdaterPresent(const std::string& installDir);

void StartUpdateExe(platform::ProcessStarter& starter = platform::DefaultProcessStarter());

}  // namespace PubUtils
