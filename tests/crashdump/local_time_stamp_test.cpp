/*
 * Checks LocalTimeStamp::Format, the 14-digit local stamp, against platform::FormatLocalTime under
 * each zone the suite names, set for the test's lifetime. Prepare gets the run's start before any
 * Format call; then stamps are compared through two years.
 */
#include "crashdump/local_time_stamp.h"

#include "platform/clock.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

std::string Reference(time_t when) {
    return platform::FormatLocalTime(when, "%Y%m%d%H%M%S");
}

std::string Stamp(time_t when) {
    // Room for the 14 characters of %Y%m%d%H%M%S and a terminating null.
    char text[15];
    LocalTimeStamp::Format(when, text);
    return text;
}

class LocalTimeStampTest : public ::testing::TestWithParam<const char*> {
private:
    testenv::ScopedTimeZone zone_{GetParam()};
};

// A run that starts in winter and is still running after the clocks change, both ways, and
// across a year's end and a leap day.
TEST_P(LocalTimeStampTest, FollowsTheZoneThroughItsChangesForTwoYears) {
    const time_t start = 1767225600 - 3600;  // 2025-12-31 23:00 UTC
    LocalTimeStamp::Prepare(start);
    // A step of 3607 seconds moves each sample seven seconds later within the hour, so minutes and
    // seconds vary.
    for (time_t t = start; t < start + 2 * 365 * 86400L; t += 3607)
        ASSERT_EQ(Stamp(t), Reference(t)) << "at " << t;
    // Each second around every change of the offset.
    for (time_t t = start + 1; t < start + 2 * 365 * 86400L; t += 3600) {
        tm a{}, b{};
        const time_t before = t - 3600;
        ::localtime_r(&before, &a);
        ::localtime_r(&t, &b);
        // Equal offsets an hour apart mean no change within that hour; Lord_Howe's half-hour shift
        // still differs.
        if (a.tm_gmtoff == b.tm_gmtoff)
            continue;
        for (time_t s = before; s <= t; ++s)
            ASSERT_EQ(Stamp(s), Reference(s)) << "at " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeStampTest,
                         ::testing::Values("UTC", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                                           "<-0330>3:30"),
                         [](const auto& info) {
                             // Test names keep only letters and digits: "<-0330>3:30" becomes
                             // "0330330".
                             std::string name;
                             for (const char* p = info.param; *p; ++p)
                                 if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                                     (*p >= '0' && *p <= '9'))
                                     name += *p;
                             return name;
                         });

}  // namespace
