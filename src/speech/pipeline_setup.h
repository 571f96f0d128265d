#pragma once
// Wires the conversion manager to a program: each text starts with the engine and speech settings
// stored at that moment (or the caller's overrides), the program's credential pool for the cloud
// engine, and status posts to the program's sink. Each program gives its own: the window its
// application state's pool and its main window, the headless converter a pool and a message queue
// of its own.
//
// The engine: the setting "Engine" ("local" or "cloud"); absent or unknown, "cloud" when the pool
// holds the user's own pairs (the keys file gave at least one) or the service's endpoints were set
// by hand ("TokenUrl", "SynthesisUrl": someone pointed the program at a service), else "local", so
// a fresh install speaks offline.

#include "platform/message.h"
#include "speech/audio_convert.h"
#include "speech/credential_pool.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct SpeechOverrides {
    std::optional<EngineKind> engine;
    std::optional<int> voice;
    std::optional<int> speed;
    std::optional<int> pitch;
    std::optional<int> volume;
    std::optional<bool> chapterFiles;
    std::optional<bool> subtitles;
    std::optional<bool> skipContents;
};

// What a program gives its pipeline.
struct PipelineSources {
    // Never null; shared with the cloud engines, which may outlive their program's objects.
    std::shared_ptr<CredentialPool> credentials;
    // Called on worker threads with a text's job key whenever its state changes.
    std::function<void(const std::string& job)> postStatus;
    // The voice of a text started now without an override; none: the setting "AudioType".
    std::function<int()> voice;
    int maxCloudTasks = 10;
};

// Posts a text's status change (WM_CONVERT_STATUS, the job key as payload) to a window; a window
// that is gone drops it.
void PostConvertStatus(platform::WindowHandle window, const std::string& job);

// The engine a text started now would use.
EngineKind ChosenEngine(const CredentialPool& credentials, const SpeechOverrides& overrides = {});
// The settings and engine for a text started now.
JobSetup SetUpJob(const PipelineSources& sources, const SpeechOverrides& overrides = {});
ConvertContext MakeConvertContext(PipelineSources sources, SpeechOverrides overrides = {});
