#pragma once
// The window program's application state that several subsystems share: the main window's
// handle, its credential pool (a CredentialPool shared with the pipeline's cloud engines; AddKey,
// GetKey and HasUserKeys reach it), the chosen voice, the task limit, the update-on-exit flag,
// and the first step of shutting down. One object for the run, CData::Instance().

#include "maintenance/update_checker.h"
#include "platform/message.h"
#include "speech/credential_pool.h"
#include "speech/pipeline_setup.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CData {
public:
    // The built-in pair, used while the pool is empty.
    static constexpr const KeyPair& kBuiltInKey = CredentialPool::kBuiltInKey;

    // The one object of the run. It is never destroyed: worker threads may still ask it for
    // credentials while the process exits.
    static CData& Instance();

    CData();
    CData(const CData&) = delete;
    CData& operator=(const CData&) = delete;

    void SetMainWindow(platform::WindowHandle window) { mainWindow_.store(window); }
    platform::WindowHandle GetMainWindow() const { return mainWindow_.load(); }

    // The run's one update check; its settings are read when the state is made.
    UpdateChecker& GetUpdateChecker() { return *updateChecker_; }
    // A fresh checker that reads its settings anew, for tests that change them.
    void ResetUpdateCheckerForTesting() { updateChecker_ = std::make_unique<UpdateChecker>(); }

    void SetUpdateOnExit(bool update) { updateOnExit_.store(update); }
    bool IsUpdateOnExit() const { return updateOnExit_.load(); }

    // The voice 1 to 4, read from the settings the first time (while the stored value is not 0).
    int GetAudioType();
    void SetAudioType(int type);

    // Replaces the credential pool's pairs; the rotation index carries over.
    void AddKey(std::vector<KeyPair> keys);
    // The next pair of the pool in rotation, or the built-in pair when the pool is empty.
    KeyPair GetKey() { return credentials_->GetKey(); }
    // Whether the pool holds the user's own pairs.
    bool HasUserKeys() const { return credentials_->HasUserKeys(); }
    // The pool itself, shared with the cloud engines.
    const std::shared_ptr<CredentialPool>& Credentials() const { return credentials_; }

    int GetMaxTaskCount() const { return 10; }

    // The window's pipeline: this pool, this voice, this task limit, and status posts to the main
    // window of the moment each is sent.
    PipelineSources Pipeline();

    // Logs "app exit", moves the work folder away and posts SC_CLOSE to the main window.
    void PostAppExit();

private:
    std::atomic<platform::WindowHandle> mainWindow_{platform::WindowHandle::Null};
    std::unique_ptr<UpdateChecker> updateChecker_;
    std::atomic<bool> updateOnExit_{false};
    const std::shared_ptr<CredentialPool> credentials_ = std::make_shared<CredentialPool>();
    int audioType_ = 0;
};
