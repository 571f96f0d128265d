#pragma once
// One instance per user session. The first caller keeps the instance lock for the rest of the
// process; a later process asks it to bring its window forward and is refused.

#include <string>

namespace PubUtils {

// True when this process is the first instance. False only when another process holds the lock,
// after that instance was asked to post WM_ACTIVATE_REQUEST to its window of class windowClassName.
// The lock lives in the runtime folder, else the data folder; where it cannot be made (a folder
// missing or not writable) a Warning names the path and the reason, and when it can be made
// nowhere the process runs unguarded (true).
bool CheckSingleInstance(const std::wstring& mutexName, const std::wstring& windowClassName);

// Test support: gives the lock up again.
void ReleaseSingleInstanceForTesting();

}  // namespace PubUtils
