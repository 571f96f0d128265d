#include "app/startup.h"

#include "app/data.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "maintenance/log_upload_check.h"
#include "speech/process_services.h"

StartupResult StartServices() {
    // Sends the crash dumps and the log an earlier run left, before this run's log opens.
    PubUtils::SetDataDirResolvedHook([](const std::string& dir) { PubUtils::CheckLogUpload(dir, false); });
    OpenDataFolderAndLog();
    if (!PubUtils::CheckSingleInstance(L"Parlatto", L"Parlatto"))
        return StartupResult::AlreadyRunning;
    StartConversionServices(*CData::Instance().Credentials());
    return StartupResult::Run;
}

void StopServices() {
    StopConversionServices();
}
