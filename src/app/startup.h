#pragma once
// The window program's process-wide services that come before any window, brought up in their
// fixed order: the data folder (whose first resolution runs the log-upload check), the log with
// its start banner, the single-instance check, then what it shares with the headless converter
// (speech/process_services.h: libcurl, the key file into CData's credential pool).

enum class StartupResult { Run, AlreadyRunning };

// AlreadyRunning: another instance was asked to come forward; the caller returns 0 at once.
StartupResult StartServices();
// Undoes what StartServices set up for the process (libcurl).
void StopServices();

// The version the program reports, "v" and the project's VERSION (PubUtils::kProgramVersion).
inline constexpr wchar_t kAppVersion[] = L"v" PARLATTO_VERSION;
