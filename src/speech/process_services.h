#pragma once
// The process-wide services both programs that convert bring up, the window and the headless
// converter, in two steps that keep their fixed order around what only the window does (the
// single-instance check comes between them): first the data folder (its first resolution runs the
// hook a program set, PubUtils::SetDataDirResolvedHook) and the log with its start banner; then
// SIGPIPE ignored, libcurl, the key file's template and the user's pairs.

#include "speech/credential_pool.h"

// Resolves the data folder and opens the log, which writes its start banner.
void OpenDataFolderAndLog();
// Ignores SIGPIPE and initialises libcurl before any thread can use it, leaves a private commented
// template where the key file belongs, and loads the file's pairs into `credentials` (left as
// they are when the file gives none).
void StartConversionServices(CredentialPool& credentials);
// Undoes what StartConversionServices set up for the process: running transfers are stopped,
// then libcurl is finalised.
void StopConversionServices();
