#include "speech/audio_task.h"

#include "core/logger.h"
#include "core/text_convert.h"

void CAudioTask::SetCallback(TaskCallback callback, void* owner, std::uint64_t pieceId) {
    callback_ = callback;
    owner_ = owner;
    pieceId_ = pieceId;
}

bool CAudioTask::StartTask(SynthesisParams params) {
    local_ = params.engine && params.engine->Kind() == EngineKind::Local;
    if (params.text.empty() || !params.engine)
        return false;
    params_ = std::move(params);
    ready_ = true;
    return true;
}

int CAudioTask::VoiceToPer(int voice) {
    switch (voice) {
        case 2:
            return 1;
        case 3:
            return 4;
        case 4:
            return 3;
        default:
            return 0;
    }
}

void CAudioTask::Run() {
    if (!ready_)
        return;
    ready_ = false;
    const std::string text = WideToUtf8(params_.text);
    // Every transfer of a cloud synthesis holds a ticket of its own (net::Transfer), so the
    // process's exit waits for it and none begins once the exit has.
    EngineResult result = params_.engine->Synthesize(text, params_.settings);
    code = result.code;
    if (code == 0) {
        audio = std::move(result.audio);
        Log(Info, "CAudioTask::Run", "text2audio text: %d to audio: %d", static_cast<int>(text.size()),
            static_cast<int>(audio.size()));
    } else {
        code = -1;
        audio.clear();
        failure = std::move(result.failure);
        error = failure.detail;
        Log(Warning, "CAudioTask::Run", "text2audio error: %s", error.c_str());
    }
    params_.engine.reset();
    // The callback may destroy this task: nothing of it is touched afterwards.
    if (TaskCallback callback = callback_)
        callback(this, owner_);
}
