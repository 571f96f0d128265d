/*
 * Turns the stored settings and a program's overrides into a conversion context.
 * MakeConvertContext reads the request pace and the piece-cache size once. It also stores a
 * setUpJob closure that calls SetUpJob afresh for each text, so each text uses the settings
 * current when it starts. ChosenEngine decides between the offline and the cloud engine for that
 * setup.
 */
#include "speech/pipeline_setup.h"

#include "core/settings.h"

void PostConvertStatus(platform::WindowHandle window, const std::string& job) {
    platform::PostMessage(window, WM_CONVERT_STATUS, 0,
                          std::make_unique<platform::ValuePayload<std::string>>(job));
}

EngineKind ChosenEngine(const CredentialPool& credentials, const SpeechOverrides& overrides) {
    if (overrides.engine)
        return *overrides.engine;
    EngineKind kind = EngineKind::Local;
    if (ParseEngine(ReadSetting(Setting::Engine), kind))
        return kind;
    // The Engine setting is absent or does not parse: a service URL set by hand, or the user's own
    // keys in the pool, pick the cloud engine.
    const bool pointedAtAService = HasSetting(Setting::TokenUrl) || HasSetting(Setting::SynthesisUrl);
    return credentials.HasUserKeys() || pointedAtAService ? EngineKind::Cloud : EngineKind::Local;
}

JobSetup SetUpJob(const PipelineSources& sources, const SpeechOverrides& overrides) {
    JobSetup setup;
    // The caller's override comes first, then the program's voice function, then the AudioType
    // setting.
    setup.settings.voice = overrides.voice ? *overrides.voice
                           : sources.voice ? sources.voice()
                                           : ReadSetting(Setting::AudioType);
    setup.settings.speed = overrides.speed.value_or(ReadSetting(Setting::Speed));
    setup.settings.pitch = overrides.pitch.value_or(ReadSetting(Setting::Pitch));
    setup.settings.volume = overrides.volume.value_or(ReadSetting(Setting::Volume));
    setup.chapterFiles = overrides.chapterFiles.value_or(ReadSetting(Setting::ChapterFiles) != 0);
    setup.subtitles = overrides.subtitles.value_or(ReadSetting(Setting::Subtitles) != 0);
    setup.skipContents = overrides.skipContents.value_or(ReadSetting(Setting::SkipContents) != 0);
    if (ChosenEngine(*sources.credentials, overrides) == EngineKind::Local) {
        setup.engine = std::make_shared<OfflineEngine>();
    } else {
        // The lambda holds the shared pool, so the pool lives as long as the engine does, and it
        // asks the pool for a key each time it is called.
        setup.engine =
            std::make_shared<CloudEngine>(ReadSetting(Setting::TokenUrl), ReadSetting(Setting::SynthesisUrl),
                                          [pool = sources.credentials] { return pool->GetKey(); });
    }
    return setup;
}

ConvertContext MakeConvertContext(PipelineSources sources, SpeechOverrides overrides) {
    ConvertContext context;
    context.postStatus = sources.postStatus;
    context.maxCloudTasks = sources.maxCloudTasks;
    context.setUpJob = [sources = std::move(sources), overrides] { return SetUpJob(sources, overrides); };
    context.requestsPerSecond = ReadSetting(Setting::RequestsPerSecond);
    context.cache = std::make_shared<PieceCache>(
        PieceCache::DefaultFolder(), static_cast<std::uint64_t>(ReadSetting(Setting::PieceCacheMb)) << 20);
    return context;
}
