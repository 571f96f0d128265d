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

TEST(RequestRate, SpacesStartsEvenlyAtTheSetting) {
    const struct {
        int setting;
        std::vector<std::int64_t> starts;
    } cases[] = {
        {1, {0, 1000, 2000}},    {5, {0, 200, 400, 600, 800, 1000}},
        {20, {0, 50, 100, 150}}, {0, {0, 1000}},  // below the range: 1
        {50, {0, 50, 100}},                       // above: 20
    };
    for (const auto& c : cases) {
        RequestRate rate(c.setting);
        EXPECT_EQ(Starts(rate, static_cast<int>(c.starts.size()), 0), c.starts) << c.setting;
    }
}

TEST(RequestRate, IdleTimeIsNotSavedUpForABurst) {
    RequestRate rate(5);
    Starts(rate, 3, 0);
    // Five idle seconds later the next starts at once, the one after a whole interval later.
    EXPECT_EQ(Starts(rate, 3, 5000), (std::vector<std::int64_t>{5000, 5200, 5400}));
}

TEST(RequestRate, LateWakeUpsDoNotAddUp) {
    RequestRate rate(5);
    rate.Take(0);
    rate.Take(203);  // woken 3 ms late
    EXPECT_EQ(rate.Delay(203), 200);
}

TEST(RequestRate, RefusalsHalveThePaceOnceAndItClimbsBackAfterACalmMinute) {
    RequestRate rate(10);
    Starts(rate, 10, 0);
    // Three refusals of requests sent before the first answer: one halving, not three.
    rate.Exceeded(100, 1000);
    rate.Exceeded(200, 1010);
    rate.Exceeded(300, 1020);
    EXPECT_DOUBLE_EQ(rate.Current(1020), 5);
    // In the second after the halving the service still counts the faster pace.
    rate.Exceeded(1900, 1950);
    EXPECT_DOUBLE_EQ(rate.Current(1950), 5);
    // A request sent a second after the halving that is refused again halves again.
    rate.Exceeded(2000, 2500);
    EXPECT_DOUBLE_EQ(rate.Current(2500), 2.5);
    EXPECT_EQ(rate.Delay(2500), 400);

    EXPECT_DOUBLE_EQ(rate.Current(2500 + RequestRate::kCalmMs - 1), 2.5);
    EXPECT_DOUBLE_EQ(rate.Current(2500 + RequestRate::kCalmMs), 3);
    EXPECT_DOUBLE_EQ(rate.Current(2500 + 3 * RequestRate::kCalmMs), 5);
    EXPECT_DOUBLE_EQ(rate.Current(2500 + 20 * RequestRate::kCalmMs), 10) << "never above the setting";
}

TEST(RequestRate, ALateRefusalRestartsTheCalmMinuteWithoutHalving) {
    RequestRate rate(8);
    rate.Take(0);
    rate.Exceeded(0, 100);  // 4
    rate.Take(200);
    rate.Exceeded(50, 30000);  // sent before the halving: no halving, but not calm either
    EXPECT_DOUBLE_EQ(rate.Current(30000), 4);
    EXPECT_DOUBLE_EQ(rate.Current(100 + RequestRate::kCalmMs), 4);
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
    slowed.Exceeded(0, 10);  // 4
    slowed.SetLimit(12);
    EXPECT_DOUBLE_EQ(slowed.Current(10), 4) << "the refusals still hold";
    EXPECT_DOUBLE_EQ(slowed.Current(10 + 8 * RequestRate::kCalmMs), 12);
    slowed.SetLimit(3);
    EXPECT_DOUBLE_EQ(slowed.Current(10 + 8 * RequestRate::kCalmMs), 3);
}

TEST(RequestRate, NeverSlowerThanOneStartInTwoSeconds) {
    RequestRate rate(1);
    std::int64_t now = 0;
    for (int i = 0; i < 6; ++i) {
        rate.Take(now);
        rate.Exceeded(now, now + 10);
        now += 10000;  // each refusal is of a request sent well after the last halving
    }
    EXPECT_DOUBLE_EQ(rate.Current(now), RequestRate::kSlowest);
    rate.Take(now);
    EXPECT_EQ(rate.Delay(now), 2000);
}

}  // namespace
