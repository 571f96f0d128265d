#pragma once
// Finds out once per run, on a detached thread, whether the update server offers a newer version
// than the installed one and whether an update is compulsory; reports to the notify window with
// WM_UPDATE_STATUS. Downloads nothing. A server that cannot be reached, sends nothing for a while or
// takes too long in all fails the check (UPDATE_FAILED); the program's exit aborts it. The answers
// may be queried from any thread at any time.

#include "core/settings.h"
#include "maintenance/update_documents.h"
#include "platform/message.h"

#include <cstdint>
#include <memory>
#include <string>

inline constexpr std::uint32_t WM_UPDATE_STATUS = 2048;

// wParam of WM_UPDATE_STATUS.
enum UpdateStatus : std::uintptr_t {
    UPDATE_SCANNING = 0,   // notice: the folder being scanned
    UPDATE_VERSION = 1,    // notice: the latest version
    UPDATE_FAILED = 2,     // notice with an empty text
    UPDATE_NONE = 3,       // no payload
    UPDATE_AVAILABLE = 4,  // no payload
};

// The text some WM_UPDATE_STATUS messages carry, as a platform::ValuePayload<UpdateNotice>.
struct UpdateNotice {
    std::string text;
};

// Used when the settings name no update server.
inline constexpr const char* kDefaultUpdateUrl = Setting::UpdateUrl.defaultValue;

class UpdateChecker {
public:
    // Reads "UpdateUrl" and "AppName" from the settings, once.
    UpdateChecker();
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    void SetNotifyWindow(platform::WindowHandle window);
    // Starts the check on a thread nobody waits for; the thread may outlive the checker.
    bool StartCheck();

    // The installed version is the one the version file "ver" of the data folder names, else this
    // program's own (PubUtils::kProgramVersion).
    bool HasRemoteVersion() const;
    bool HasNewerVersion() const;  // installed version < latest version
    // Installed version < minimum required version, and this program's own version below it too
    // (a minimum at or below it never forces an update), and the updater (PubUtils::UpdaterPath)
    // can be started: without it the answer is false and a Warning is logged once, since the
    // window closes itself for a forced update.
    bool MustUpdate() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
