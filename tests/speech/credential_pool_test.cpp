#include "speech/credential_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const KeyPair A{"a-api", "a-secret"}, B{"b-api", "b-secret"}, C{"c-api", "c-secret"};
const KeyPair D{"d-api", "d-secret"}, E{"e-api", "e-secret"};

std::vector<KeyPair> Take(CredentialPool& pool, int n) {
    std::vector<KeyPair> got;
    for (int i = 0; i < n; ++i)
        got.push_back(pool.GetKey());
    return got;
}

TEST(CredentialPoolTest, RotationStartsAtTheSecondPairAndWraps) {
    const struct {
        const char* name;
        std::vector<KeyPair> pool;
        std::vector<KeyPair> handedOut;
    } cases[] = {
        {"empty pool",
         {},
         {CredentialPool::kBuiltInKey, CredentialPool::kBuiltInKey, CredentialPool::kBuiltInKey}},
        {"one pair", {A}, {A, A, A}},
        {"three pairs", {A, B, C}, {B, C, A, B, C, A, B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialPool pool;
        if (!c.pool.empty())
            pool.AddKey(c.pool);
        EXPECT_EQ(Take(pool, static_cast<int>(c.handedOut.size())), c.handedOut);
    }
}

TEST(CredentialPoolTest, IndexCarriesOverWhenThePoolIsReplaced) {
    CredentialPool pool;
    pool.AddKey({A, B, C});
    EXPECT_EQ(Take(pool, 2), (std::vector<KeyPair>{B, C}));  // index now 2
    pool.AddKey({D, E});
    EXPECT_EQ(Take(pool, 3), (std::vector<KeyPair>{D, E, D}));
}

TEST(CredentialPoolTest, EmptyPoolKeepsTheIndexAndFallsBackToTheBuiltInPair) {
    CredentialPool pool;
    pool.AddKey({A, B, C});
    pool.GetKey();  // index 1
    pool.AddKey({});
    EXPECT_EQ(pool.GetKey(), CredentialPool::kBuiltInKey);
    pool.AddKey({A, B, C});
    EXPECT_EQ(pool.GetKey(), C) << "index 1 was kept while the pool was empty";
}

TEST(CredentialPoolTest, BuiltInPairHasTheDocumentedShape) {
    EXPECT_EQ(CredentialPool::kBuiltInKey.apiKey.size(), 24u);
    EXPECT_EQ(CredentialPool::kBuiltInKey.secretKey.size(), 32u);
}

TEST(CredentialPoolConcurrency, TenThreadsShareTheRotationEvenly) {
    CredentialPool pool;
    pool.AddKey({A, B, C, D, E});
    constexpr int kThreads = 10;
    constexpr int kCalls = 500;
    std::vector<std::map<std::string, int>> counts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                ++counts[t][pool.GetKey().apiKey];
            if (t == 0)
                pool.AddKey({A, B, C, D, E});  // replacing the pool under load
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::map<std::string, int> total;
    for (const auto& perThread : counts)
        for (const auto& [key, n] : perThread)
            total[key] += n;
    ASSERT_EQ(total.size(), 5u) << "only pool pairs, never the built-in one";
    for (const auto& [key, n] : total)
        EXPECT_EQ(n, kThreads * kCalls / 5) << key;
}

}  // namespace
