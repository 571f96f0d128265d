#pragma once
// One synthesis of one piece by the engine of its text, run on the thread that calls Run (a worker
// of the conversion manager's pool): the outcome in code/error/audio/failure, and the owner's
// completion function as the very last action.

#include "speech/speech_engine.h"

#include <cstdint>
#include <memory>
#include <string>

class CAudioTask;

// Called on the thread that runs the task; the return value is not used.
using TaskCallback = int (*)(CAudioTask* task, void* owner);

struct SynthesisParams {
    std::wstring text;
    SpeechSettings settings;
    std::shared_ptr<SpeechEngine> engine;
};

class CAudioTask {
public:
    void SetCallback(TaskCallback callback, void* owner, std::uint64_t pieceId);
    // False for an empty text or no engine; then Run does nothing and nothing calls back.
    bool StartTask(SynthesisParams params);
    void Run();

    // The service's voice number for an "AudioType".
    static int VoiceToPer(int voice);

    std::uint64_t PieceId() const { return pieceId_; }
    // Whether the offline engine does the work (known from StartTask on).
    bool IsLocal() const { return local_; }

    int code = -1;
    std::string error;  // of a failure, as logged
    std::string audio;
    SynthesisFailure failure;

private:
    TaskCallback callback_ = nullptr;
    void* owner_ = nullptr;
    std::uint64_t pieceId_ = 0;
    SynthesisParams params_;
    bool local_ = false;
    bool ready_ = false;
};
