#pragma once
// One piece of one text (a job) and its outcome. The job key is the source path as given to
// StartJob. A finished piece (its final attempt recorded) changes again only when the user
// retries its failed text, on the thread that polls the manager; so that thread may read a
// finished piece without the conversion manager's lock.

#include "speech/synthesis_failure.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct AudioPiece {
    std::string job;
    int count = 0;  // pieces of the job
    int index = 0;  // from 0
    int voice = 0;
    bool local = false;            // spoken by the offline engine
    std::string text;              // UTF-8, a quarter of its wide form here; released once it has audio
    std::uint64_t id = 0;          // unique for the run
    std::string file;              // job folder + "/" + (index + 1) + ".mp3"
    int code = 0;                  // of the final attempt: 0 success, -1 failure
    SynthesisFailure failure;      // of the final attempt
    std::size_t audioBytes = 0;    // size of the audio written to `file`; the bytes are not kept
    std::int64_t durationUs = -1;  // how long that audio plays; -1 until measured
    int attempts = 0;              // starts, plus one when the final outcome is recorded
    bool finished = false;
    std::int64_t attemptStartedMs = 0;  // the manager's clock (ms) when its latest attempt started
    int rateRefusals = 0;               // answers "request rate exceeded", not counted as attempts
    int syntheses = 0;                  // syntheses asked of the engine for it, refusals not counted
    std::string cacheKey;               // its name in the piece cache; empty without one
    bool fromCache = false;             // its audio came from the piece cache

    bool HasAudio() const { return audioBytes > 0; }
};
