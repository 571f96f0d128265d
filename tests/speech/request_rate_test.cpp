#include "speech/request_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The start times a rate gives to `count` pieces that all wait from `from` on.
std::vector<std::int64_t> Starts(RequestRate& rate, int count, std::int64_t from) {
    std::vector<std::int64_t> starts;
    std::int64_t now = from;
    while (static_cast<int>(starts.size()) < count) {
        now += rate.Delay(now);
        rate.Take(now);
        starts.push_back(now);
    }
    return starts;
}

TEST(RequestRate, SpacesStartsEvenlyAndALittleWiderThanTheSetting) {
    const struct {
        int setting;
        std::vector<std::int64_t> starts;
    } cases[] = {
        {1, {0, 1001, 2002}},    {5, {0, 201, 402, 603, 804, 1005}},
        {20, {0, 51, 102, 153}}, {0, {0, 1001}},  // below the range: 1
        {50, {0, 51, 102}},                       // above: 20
    };
    for (const auto& c : cases) {
        RequestRate rate(c.setting);
        EXPECT_EQ(Starts(rate, static_cast<int>(c.starts.size()), 0), c.starts) << c.setting;
    }
    // However a quota's windows of a second lie, none of them holds more starts than the setting.
    for (int setting = 1; setting <= RequestRate::kMaxPerSecond; ++setting) {
        RequestRate rate(setting);
        const std::vector<std::int64_t> starts = Starts(rate, 10 * setting, 0);
        for (std::size_t first = 0; first + static_cast<std::size_t>(setting) < starts.size(); ++first)
            EXPECT_GT(starts[first + static_cast<std::size_t>(setting)] - starts[first], 1000) << setting;
    }
}

TEST(RequestRate, IdleTimeIsNotSavedUpForABurst) {
    RequestRate rate(5);
    Starts(rate, 3, 0);
    // Five idle seconds later the next starts at once, the one after a whole interval later.
    EXPECT_EQ(Starts(rate, 3, 5000), (std::vector<std::int64_t>{5000, 5201, 5402}));
}

TEST(RequestRate, LateWakeUpsDoNotAddUp) {
    RequestRate rate(5);
    rate.Take(0);
    rate.Take(204);  // woken 3 ms late
    EXPECT_EQ(rate.Delay(204), 201);
}

TEST(RequestRate, RepeatedRefusalsHalveThePaceOnceAndItClimbsBackAfterACalmMinute) {
    RequestRate rate(10);
    Starts(rate, 10, 0);
    rate.Exceeded(100, 1000);
    EXPECT_DOUBLE_EQ(rate.Current(1000), 10) << "a lone refusal met a window's edge";
    rate.Exceeded(200, 1010);
    EXPECT_DOUBLE_EQ(rate.Current(1010), 5) << "a second one within 10 s halves";
    // Refusals of requests sent before the halving, or in the second after it, change nothing.
    rate.Exceeded(300, 1020);
    rate.Exceeded(1900, 1950);
    rate.Exceeded(2000, 2050);
    EXPECT_DOUBLE_EQ(rate.Current(2050), 5);
    // Refused again twice later: halved again.
    rate.Exceeded(2100, 2500);
    rate.Exceeded(2200, 2600);
    EXPECT_DOUBLE_EQ(rate.Current(2600), 2.5);
    EXPECT_EQ(rate.Delay(2600), RequestRate::IntervalMs(2.5));

    EXPECT_DOUBLE_EQ(rate.Current(2600 + RequestRate::kCalmMs - 1), 2.5);
    EXPECT_DOUBLE_EQ(rate.Current(2600 + RequestRate::kCalmMs), 3);
    EXPECT_DOUBLE_EQ(rate.Current(2600 + 3 * RequestRate::kCalmMs), 5);
    EXPECT_DOUBLE_EQ(rate.Current(2600 + 20 * RequestRate::kCalmMs), 10) << "never above the setting";
}

TEST(RequestRate, LoneRefusalsFarApartKeepThePace) {
    RequestRate rate(5);
    for (std::int64_t now = 1000; now < 100000; now += RequestRate::kStrayMs + 1) {
        rate.Take(now - 500);
        rate.Exceeded(now - 500, now);
        EXPECT_DOUBLE_EQ(rate.Current(now), 5) << now;
    }
}

TEST(RequestRate, ALateRefusalRestartsTheCalmMinuteWithoutHalving) {
    RequestRate rate(8);
    rate.Take(0);
    rate.Exceeded(0, 100);
    rate.Exceeded(0, 110);  // 4
    rate.Take(200);
    rate.Exceeded(50, 30000);  // sent before the halving: no halving, but not calm either
    EXPECT_DOUBLE_EQ(rate.Current(30000), 4);
    EXPECT_DOUBLE_EQ(rate.Current(110 + RequestRate::kCalmMs), 4);
    EXPECT_DOUBLE_EQ(rate.Current(30000 + RequestRate::kCalmMs), 5);
}

TEST(RequestRate, ANewSettingTakesEffectAtOnceUnlessRefusalsHoldThePaceLower) {
    RequestRate rate(5);
    rate.SetLimit(10);
    EXPECT_DOUBLE_EQ(rate.Current(0), 10);
    rate.SetLimit(2);
    EXPECT_DOUBLE_EQ(rate.Current(0), 2);
    rate.SetLimit(99);
    EXPECT_EQ(rate.Limit(), 20);

    RequestRate slowed(8);
    slowed.Take(0);
    slowed.Exceeded(0, 10);
    slowed.Exceeded(0, 20);  // 4
    slowed.SetLimit(12);
    EXPECT_DOUBLE_EQ(slowed.Current(20), 4) << "the refusals still hold";
    EXPECT_DOUBLE_EQ(slowed.Current(20 + 8 * RequestRate::kCalmMs), 12);
    slowed.SetLimit(3);
    EXPECT_DOUBLE_EQ(slowed.Current(20 + 8 * RequestRate::kCalmMs), 3);
}

TEST(RequestRate, NeverSlowerThanOneStartInTwoSeconds) {
    RequestRate rate(1);
    std::int64_t now = 0;
    for (int i = 0; i < 6; ++i) {
        rate.Take(now);
        rate.Exceeded(now, now + 10);
        rate.Exceeded(now, now + 20);
        now += 5000;  // each pair is of requests sent well after the last halving
    }
    EXPECT_DOUBLE_EQ(rate.Current(now), RequestRate::kSlowest);
    rate.Take(now);
    EXPECT_EQ(rate.Delay(now), RequestRate::IntervalMs(RequestRate::kSlowest));
    EXPECT_GE(RequestRate::IntervalMs(RequestRate::kSlowest), 2000);
}

}  // namespace
