#pragma once
// Wires the conversion manager to this program: each text starts with the engine and speech
// settings stored at that moment (or the caller's overrides), the credential pool of CData for the
// cloud engine, and status posts to CData's main window.
//
// The engine: the setting "Engine" ("local" or "cloud"); absent or unknown, "cloud" when the
// user's keys file gave at least one pair or the service's endpoints were set by hand ("TokenUrl",
// "SynthesisUrl": someone pointed the program at a service), else "local", so a fresh install
// speaks offline.

#include "speech/audio_convert.h"

#include <optional>

struct SpeechOverrides {
    std::optional<EngineKind> engine;
    std::optional<int> voice;
    std::optional<int> speed;
    std::optional<int> pitch;
    std::optional<int> volume;
    std::optional<bool> chapterFiles;
    std::optional<bool> subtitles;
};

// The engine a text started now would use.
EngineKind ChosenEngine(const SpeechOverrides& overrides = {});
// The settings and engine for a text started now.
JobSetup SetUpJob(const SpeechOverrides& overrides = {});
ConvertContext MakeConvertContext(SpeechOverrides overrides = {});
