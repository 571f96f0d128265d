#pragma once
// One synthesis request for one piece, on a thread of its own: the next credential pair, the voice
// mapped to the service's "per", long time-outs, the outcome in code/error/audio, and the owner's
// completion function as the very last action (it may destroy the task).

#include "speech/simple_thread.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

class CAudioTask;

// Called on the task's thread; the return value is not used.
using TaskCallback = int (*)(CAudioTask* task, void* owner);

struct SynthesisTimeouts {
    int connectMs = 60000;
    int requestMs = 600000;  // a whole request
    int stallSeconds = 60;   // no byte received for this long
};

struct SynthesisParams {
    std::wstring text;
    int voice = 0;  // "AudioType" 1 to 4
    SynthesisTimeouts timeouts;
};

class CAudioTask : public SimpleThread {
public:
    CAudioTask() = default;
    ~CAudioTask() override = default;

    // `keepAlive` is held by the task until it is destroyed, so that the owner's state reached
    // through `owner` outlives the callback.
    void SetCallback(TaskCallback callback, void* owner, std::uint64_t pieceId,
                     std::shared_ptr<void> keepAlive = nullptr);
    // False for an empty text or when no thread could be made; then nothing calls back.
    bool StartTask(SynthesisParams params);
    void Run() override;

    // The service's voice number for an "AudioType".
    static int VoiceToPer(int voice);
    // Whether a failure means the service could not be reached (no connection, a time-out).
    static bool IsUnreachable(const Json::Value& error);

    std::uint64_t PieceId() const { return pieceId_; }
    const std::shared_ptr<void>& KeepAlive() const { return keepAlive_; }

    int code = -1;
    std::string error;
    std::string audio;
    bool unreachable = false;  // of a failure: the service could not be reached

private:
    TaskCallback callback_ = nullptr;
    void* owner_ = nullptr;
    std::uint64_t pieceId_ = 0;
    SynthesisParams params_;
    std::shared_ptr<void> keepAlive_;
};
