#pragma once
// One synthesis of one piece, on a thread of its own, by the engine of its text: the outcome in
// code/error/audio, and the owner's completion function as the very last action (it may destroy
// the task).

#include "speech/simple_thread.h"
#include "speech/speech_engine.h"

#include <cstdint>
#include <memory>
#include <string>

class CAudioTask;

// Called on the task's thread; the return value is not used.
using TaskCallback = int (*)(CAudioTask* task, void* owner);

struct SynthesisParams {
    std::wstring text;
    SpeechSettings settings;
    std::shared_ptr<SpeechEngine> engine;
};

class CAudioTask : public SimpleThread {
public:
    CAudioTask() = default;
    ~CAudioTask() override = default;

    // `keepAlive` is held by the task until it is destroyed, so that the owner's state reached
    // through `owner` outlives the callback.
    void SetCallback(TaskCallback callback, void* owner, std::uint64_t pieceId,
                     std::shared_ptr<void> keepAlive = nullptr);
    // False for an empty text, no engine, or when no thread could be made; then nothing calls back.
    bool StartTask(SynthesisParams params);
    void Run() override;

    // The service's voice number for an "AudioType".
    static int VoiceToPer(int voice);

    std::uint64_t PieceId() const { return pieceId_; }
    // Whether the offline engine does the work (known from StartTask on).
    bool IsLocal() const { return local_; }
    const std::shared_ptr<void>& KeepAlive() const { return keepAlive_; }

    int code = -1;
    std::string error;
    std::string audio;
    bool unreachable = false;                 // of a failure: the service could not be reached
    ServiceLimit limit = ServiceLimit::None;  // of a failure: refused by the service's quota

private:
    TaskCallback callback_ = nullptr;
    void* owner_ = nullptr;
    std::uint64_t pieceId_ = 0;
    SynthesisParams params_;
    bool local_ = false;
    std::shared_ptr<void> keepAlive_;
};
