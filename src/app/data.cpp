/*
 * Implements the CData members that have bodies. It holds a single instance that is never freed
 * and reads the voice from the settings on first use. It also replaces the keys, builds the
 * pipeline's sources and takes the first step of exit.
 */
#include "app/data.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "crashdump/crash_dump_handler.h"

CData::CData() : updateChecker_(std::make_unique<UpdateChecker>()) {}

CData& CData::Instance() {
    // Allocated once and never deleted. The function-local static makes the first call initialise
    // it exactly once, even when several threads call at the same time.
    static CData* instance = new CData;
    return *instance;
}

int CData::GetAudioType() {
    // 0 means not yet read, so a stored 0 is read again from the settings on every call.
    if (audioType_ == 0)
        audioType_ = ReadSetting(Setting::AudioType);
    return audioType_;
}

void CData::SetAudioType(int type) {
    audioType_ = type;
    WriteSetting(Setting::AudioType, type);
}

void CData::AddKey(std::vector<KeyPair> keys) {
    // Taken before the vector is moved into the pool. The empty list still reaches the pool; it
    // only adds a warning to the log.
    const bool empty = keys.empty();
    credentials_->AddKey(std::move(keys));
    if (empty)
        Log(Warning, "CData::AddKey", "get ServerKey size is null");
}

PipelineSources CData::Pipeline() {
    PipelineSources sources;
    sources.credentials = credentials_;
    // Captures this, and the instance lives for the whole run. The main window is looked up each
    // time a status is posted, not when the sources are built.
    sources.postStatus = [this](const std::string& job) { PostConvertStatus(GetMainWindow(), job); };
    sources.voice = [this] { return GetAudioType(); };
    sources.maxCloudTasks = GetMaxTaskCount();
    return sources;
}

void CData::PostAppExit() {
    Log(Info, "CData::PostAppExit", "app exit");
    // The crash handler is detached before the temporary folder is cleared and SC_CLOSE is posted.
    CrashDumpHandler::Detach();
    PubUtils::ClearTempDir();
    platform::PostMessage(GetMainWindow(), platform::WM_SYSCOMMAND, platform::SC_CLOSE);
}
