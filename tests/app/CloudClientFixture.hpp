#pragma once

#include "QtTestApp.hpp"
#include "ScriptedHttpServer.hpp"
#include "app/Services/Cloud/CloudCall.hpp"
#include "app/Services/Cloud/ProxyBaseUrl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace quillo::test {

// A scripted proxy on loopback, and retry waits that are recorded instead of slept.
class CloudClientFixture : public ::testing::Test {
protected:
    CloudClientFixture() { ensureQtApp(); }

    app::ProxyBaseUrl baseUrl() const { return app::ProxyBaseUrl::parse(server.baseUrl()).value(); }

    app::CloudTuning tuning(std::chrono::milliseconds requestTimeout = std::chrono::seconds(5)) {
        return {requestTimeout, [this](double seconds) {
                    waits.push_back(seconds);
                    return std::chrono::milliseconds(0);
                }};
    }

    // Calls `start(done)` and runs the event loop until `done` has been called.
    template <typename Result, typename Start>
    static Result run(Start&& start) {
        std::optional<Result> result;
        start([&](Result r) { result.emplace(std::move(r)); });
        awaitValue(result);
        if (!result) {
            throw std::runtime_error("the client never finished");
        }
        return std::move(*result);
    }

    // One scripted answer (repeated on retries) and the failure the client must end with.
    struct FailureCase {
        ScriptedAnswer answer;
        app::CloudErrorKind kind;
        const char* description;
    };

    // Runs `call` once per case and checks the failure and the number of requests it took.
    template <typename Call>
    void expectFailures(const std::vector<FailureCase>& cases, size_t requestsEach, Call&& call) {
        for (const FailureCase& c : cases) {
            SCOPED_TRACE(c.description);
            server.script({c.answer});
            const size_t before = server.requests().size();
            const auto result = call();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(result.error().description(), QString::fromUtf8(c.description));
            EXPECT_EQ(server.requests().size() - before, requestsEach);
        }
    }

    ScriptedHttpServer server;
    std::vector<double> waits;
};

} // namespace quillo::test
