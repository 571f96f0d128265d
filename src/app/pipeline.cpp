/*
 * Turns a set of overrides into a job's speech settings and engine, using stored settings or CData
 * for whatever is not overridden. It then packs that, a status poster, the task limit, a request
 * rate and a piece cache into the context the conversion manager runs with. The context keeps its
 * own copy of the overrides and runs SetUpJob through them whenever a job begins.
 */
#include "app/pipeline.h"

#include "app/data.h"
#include "core/settings.h"

EngineKind ChosenEngine(const SpeechOverrides& overrides) {
    // An override wins even over the Engine setting.
    if (overrides.engine)
        return *overrides.engine;
    EngineKind kind = EngineKind::Local;
    // kind is used only when ParseEngine accepts the stored value; an unknown value falls through
    // to the guess below.
    if (ParseEngine(ReadSetting(Setting::Engine), kind))
        return kind;
    const bool pointedAtAService = HasSetting(Setting::TokenUrl) || HasSetting(Setting::SynthesisUrl);
    return CData::Instance().HasUserKeys() || pointedAtAService ? EngineKind::Cloud : EngineKind::Local;
}

JobSetup SetUpJob(const SpeechOverrides& overrides) {
    JobSetup setup;
    // The voice falls back to CData's cached voice, not to a fresh read of the setting.
    setup.settings.voice = overrides.voice.value_or(CData::Instance().GetAudioType());
    setup.settings.speed = overrides.speed.value_or(ReadSetting(Setting::Speed));
    setup.settings.pitch = overrides.pitch.value_or(ReadSetting(Setting::Pitch));
    setup.settings.volume = overrides.volume.value_or(ReadSetting(Setting::Volume));
    // Stored flags are integers, and any nonzero value means on.
    setup.chapterFiles = overrides.chapterFiles.value_or(ReadSetting(Setting::ChapterFiles) != 0);
    setup.subtitles = overrides.subtitles.value_or(ReadSetting(Setting::Subtitles) != 0);
    if (ChosenEngine(overrides) == EngineKind::Local) {
        setup.engine = std::make_shared<OfflineEngine>();
    } else {
        // The key supplier asks CData on each call. So every request takes the next pair in
        // rotation and also sees keys that were replaced after the engine was made.
        setup.engine =
            std::make_shared<CloudEngine>(ReadSetting(Setting::TokenUrl), ReadSetting(Setting::SynthesisUrl),
                                          [] { return CData::Instance().GetKey(); });
    }
    return setup;
}

ConvertContext MakeConvertContext(SpeechOverrides overrides) {
    ConvertContext context;
    // The overrides are captured by value, so the caller's object may go away. The settings are
    // read when a job starts, not here.
    context.setUpJob = [overrides] { return SetUpJob(overrides); };
    context.postStatus = [](const std::string& job) {
        // The main window is read at the moment each status is posted.
        platform::PostMessage(CData::Instance().GetMainWindow(), WM_CONVERT_STATUS, 0,
                              std::make_unique<platform::ValuePayload<std::string>>(job));
    };
    context.maxCloudTasks = CData::Instance().GetMaxTaskCount();
    context.requestsPerSecond = ReadSetting(Setting::RequestsPerSecond);
    // The setting is in MiB. It is widened to 64 bits before the shift so that large values cannot
    // overflow an int; 256, for example, gives 268435456 bytes.
    context.cache = std::make_shared<PieceCache>(
        PieceCache::DefaultFolder(), static_cast<std::uint64_t>(ReadSetting(Setting::PieceCacheMb)) << 20);
    return context;
}
