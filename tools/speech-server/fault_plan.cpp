/*
 * Each request is decided under one mutex. Decide draws from the seeded generator, then tries drop
 * rules, fail rules and reply rules in the order they were added, and only then compares the draw
 * against the rates.
 */
#include "fault_plan.h"

FaultPlan::FaultPlan(double failRate, double dropRate, std::uint32_t seed)
    : failRate_(failRate), dropRate_(dropRate), random_(seed) {}

std::optional<FaultPlan::Outcome> FaultPlan::ReplyKind(const std::string& name) {
    static const std::pair<const char*, Outcome> kKinds[] = {
        {"html200", Outcome::Html200},   {"html502", Outcome::Html502},     {"empty", Outcome::Empty},
        {"oversize", Outcome::Oversize}, {"status401", Outcome::Status401},
    };
    for (const auto& [kind, outcome] : kKinds) {
        if (name == kind)
            return outcome;
    }
    return std::nullopt;
}

void FaultPlan::AddFailText(TextFault fault) {
    std::lock_guard lock(mutex_);
    failTexts_.push_back(std::move(fault));
}

void FaultPlan::AddDropText(TextFault fault) {
    std::lock_guard lock(mutex_);
    dropTexts_.push_back(std::move(fault));
}

void FaultPlan::AddReplyText(TextFault fault, Outcome outcome) {
    std::lock_guard lock(mutex_);
    replyTexts_.emplace_back(std::move(fault), outcome);
}

// A rule whose count is zero or less is spent. A match decrements the count, so a rule with count
// 2 acts on two requests.
bool FaultPlan::Matches(TextFault& rule, const std::string& text) {
    if (rule.count <= 0 || text.find(rule.text) == std::string::npos)
        return false;
    --rule.count;
    return true;
}

// Stops at the first matching rule, so only that rule's count is spent.
bool FaultPlan::TakeMatching(std::vector<TextFault>& rules, const std::string& text) {
    for (TextFault& rule : rules) {
        if (Matches(rule, text))
            return true;
    }
    return false;
}

FaultPlan::Outcome FaultPlan::Decide(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Drawn even when a rule decides, so the draws stay tied to the request count; computed by
    // hand because the standard distributions may differ between library versions.
    const double draw = static_cast<double>(random_()) / 4294967296.0;
    if (TakeMatching(dropTexts_, text))
        return Outcome::Drop;
    if (TakeMatching(failTexts_, text))
        return Outcome::Fail;
    for (auto& [rule, outcome] : replyTexts_) {
        if (Matches(rule, text))
            return outcome;
    }
    // Ranges stack: with a drop rate of 0.1 and a fail rate of 0.2, a draw of 0.05 drops, 0.25
    // fails and 0.5 is answered.
    if (draw < dropRate_)
        return Outcome::Drop;
    if (draw < dropRate_ + failRate_)
        return Outcome::Fail;
    return Outcome::Answer;
}
