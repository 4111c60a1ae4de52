/*
 * Tests the chat formatting client and the system prompt builder against the scripted loopback
 * server. The client sends one JSON request with a fixed model, temperature 0 and max_tokens 8192,
 * a system message from buildFormattingSystemPrompt and the text wrapped in input tags, and it
 * returns the answer's content untrimmed. Rate limits, gateway errors, blank answers and timeouts
 * end after at most two requests, while refusals and unreadable answers take one. An empty
 * transcript returns empty without any request.
 */
#include "app/Services/Cloud/ChatCompletionsClient.hpp"

#include "CloudClientFixture.hpp"
#include "app/Services/Cloud/FormattingPrompt.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillo::test {
namespace {

using app::ChatCompletionsClient;
using app::CloudErrorKind;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Lt;

using Result = ChatCompletionsClient::Result;

// The content is pasted in raw, so callers pass a quoted JSON string or a literal such as null.
std::string chatAnswer(const std::string& content) {
    return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":)" +
           content + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";
}

class ChatCompletionsClientTest : public CloudClientFixture {
protected:
    Result format(const QString& text, QStringList vocabulary = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Each call builds a fresh client. The timeout defaults to 5 s, and the
        // ChatCompletionsClientTest file's tests shorten it only to check timeouts.
        ChatCompletionsClient service(baseUrl(), tuning(timeout));
        return run<Result>([&](auto done) {
            service.format(text, QStringLiteral("secret-token"), vocabulary, done);
        });
    }
};

TEST_F(ChatCompletionsClientTest, SendsTheChatRequestAndReturnsTheAnswerUntrimmed) {
    server.script({{200, chatAnswer(R"("\nHello there.\n")")}});

    // The vocabulary given here must reach the system prompt, which is checked at 367.
    const Result result = format(QStringLiteral(" hello there "), {QStringLiteral("Quillo")});

    ASSERT_TRUE(result) << result.error().description().toStdString();
    EXPECT_EQ(result.value(), QStringLiteral("\nHello there.\n"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    // QJsonObject keeps its keys sorted, so this asserts exactly these four members and no others.
    EXPECT_EQ(body.keys(), (QStringList{"max_tokens", "messages", "model", "temperature"}));
    EXPECT_EQ(body["model"].toString(), QStringLiteral("openai/gpt-oss-120b"));
    // isDouble checks that the temperature is sent as a JSON number, not a string.
    EXPECT_TRUE(body["temperature"].isDouble());
    EXPECT_EQ(body["temperature"].toDouble(), 0.0);
    EXPECT_EQ(body["max_tokens"].toDouble(), 8192.0);
    const QJsonArray messages = body["messages"].toArray();
    ASSERT_EQ(messages.size(), 2);
    const QJsonObject system = messages[0].toObject();
    const QJsonObject user = messages[1].toObject();
    EXPECT_EQ(system.keys(), (QStringList{"content", "role"}));
    EXPECT_EQ(user.keys(), (QStringList{"content", "role"}));
    EXPECT_EQ(system["role"].toString(), QStringLiteral("system"));
    EXPECT_EQ(system["content"].toString(),
              app::buildFormattingSystemPrompt({QStringLiteral("Quillo")}));
    EXPECT_EQ(user["role"].toString(), QStringLiteral("user"));
    // The text keeps its surrounding spaces inside the tags.
    EXPECT_EQ(user["content"].toString(), QStringLiteral("<input> hello there </input>"));
}

// A plain test without the fixture: only the prompt text is checked.
TEST(FormattingPromptTest, VocabularySitsBetweenTheRulesAndTheExamples) {
    const QString lastRule = QStringLiteral(
        "12. Add commas for clarity; use numbered lists only for 3+ sequential steps\n");
    const QString plain = app::buildFormattingSystemPrompt({});
    const QString withTerms =
        app::buildFormattingSystemPrompt({QStringLiteral("Quillo"), QStringLiteral("Next.js")});

    // 17 rule lines and 145 example lines; the vocabulary adds four.
    EXPECT_EQ(plain.split(u'\n').size(), 17 + 145);
    // Splitting on newlines counts lines: the vocabulary block adds four, between rule 12 and
    // "Examples:".
    EXPECT_EQ(withTerms.split(u'\n').size(), 17 + 145 + 4);
    EXPECT_TRUE(plain.startsWith(QStringLiteral(
        "You are a speech-to-text cleanup function. Transform transcribed speech into clean, "
        "readable text.\n\nCORE PRINCIPLE:")));
    EXPECT_TRUE(plain.endsWith(QStringLiteral("\n\nOutput only the cleaned text.")));
    // Without vocabulary, the examples follow the last rule directly, and no vocabulary tag
    // appears.
    EXPECT_TRUE(plain.contains(lastRule + QStringLiteral("Examples:\n\nCOMMANDS/TECHNICAL:\n")));
    EXPECT_FALSE(plain.contains(QStringLiteral("vocabulary>")));
    EXPECT_TRUE(plain.contains(QString::fromUtf8("Every sentence in \u2192 every sentence out.")));
    EXPECT_TRUE(withTerms.contains(
        lastRule + QStringLiteral("<vocabulary>\nUser's dictionary: Quillo, Next.js\nIMPORTANT: If "
                                  "any word or phrase in the input sounds similar")));
    EXPECT_TRUE(withTerms.contains(
        QStringLiteral("\"next day yes\" \u2192 \"Next.js\".\n</vocabulary>\nExamples:\n")));
}

// An empty transcript counts as success with empty text, and no request is made.
TEST_F(ChatCompletionsClientTest, EmptyTranscriptReturnsEmptyWithoutARequest) {
    const Result result = format(QString());

    ASSERT_TRUE(result);
    EXPECT_TRUE(result.value().isEmpty());
    EXPECT_TRUE(server.requests().empty());
}

// Retry-After 2 is waited once and then the client gives up, so two requests are made. The message
// differs from the transcription client's rate-limit text.
TEST_F(ChatCompletionsClientTest, RetriesOnceAfterTheServersWait) {
    server.script({{429, "{}", {{"Retry-After", "2"}}}});

    const Result result = format(QStringLiteral("hi"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::rateLimited);
    EXPECT_EQ(result.error().description(), QStringLiteral("Rate limited"));
    EXPECT_EQ(waits, std::vector<double>{2.0});
    EXPECT_EQ(server.requests().size(), 2U);
}

// A single 503 is followed by one back-off wait in [1, 2) before the successful retry.
TEST_F(ChatCompletionsClientTest, GatewayErrorThenAnswerWaitsAboutASecond) {
    server.script({{503, "busy"}, {200, chatAnswer(R"("Done.")")}});

    const Result result = format(QStringLiteral("done"));

    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), QStringLiteral("Done."));
    ASSERT_EQ(waits.size(), 1U);
    EXPECT_THAT(waits[0], AllOf(Ge(1.0), Lt(2.0)));
}

// Content made only of whitespace counts as empty. It is retried once, so two requests are made.
TEST_F(ChatCompletionsClientTest, BlankAnswerIsRetriedOnceThenEmpty) {
    server.script({{200, chatAnswer(R"(" \n\t \n")")}});

    const Result result = format(QStringLiteral("hi"));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::emptyResponse);
    EXPECT_EQ(result.error().description(), QStringLiteral("Empty response"));
    EXPECT_EQ(server.requests().size(), 2U);
}

// Each case takes one request and no wait. A 401 whose message is not a string, a non-JSON body, a
// 204 and a 501 report only the status. Missing choices, empty choices, null content or HTML count
// as invalid.
TEST_F(ChatCompletionsClientTest, RefusalsAndUnreadableAnswersAreNotRetried) {
    const std::vector<FailureCase> cases = {
        {{401, R"({"error":{"message":"Invalid API Key","code":"invalid_api_key"}})"},
         CloudErrorKind::apiError,
         "Invalid API Key"},
        {{401, "Unauthorized", {}, "text/plain"}, CloudErrorKind::apiError, "HTTP 401"},
        {{401, R"({"error":{"message":17}})"}, CloudErrorKind::apiError, "HTTP 401"},
        {{501, "{}"}, CloudErrorKind::apiError, "HTTP 501"},
        {{204, ""}, CloudErrorKind::apiError, "HTTP 204"},
        {{200, R"({"id":"c1","object":"chat.completion"})"},
         CloudErrorKind::invalidResponse,
         "Invalid response"},
        {{200, R"({"choices":[]})"}, CloudErrorKind::invalidResponse, "Invalid response"},
        {{200, chatAnswer("null")}, CloudErrorKind::invalidResponse, "Invalid response"},
        {{200, "<!DOCTYPE html><html>login</html>", {}, "text/html"},
         CloudErrorKind::invalidResponse,
         "Invalid response"},
    };
    expectFailures(cases, 1, [&] { return format(QStringLiteral("hi")); });
    EXPECT_TRUE(waits.empty());
}

TEST_F(ChatCompletionsClientTest, ASilentServerTimesOutOnBothAttempts) {
    server.script({ScriptedAnswer::silence()});

    // The 200 ms timeout expires on the first attempt and on its single retry.
    const Result result = format(QStringLiteral("hi"), {}, std::chrono::milliseconds(200));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::networkError);
    EXPECT_EQ(result.error().description(),
              QStringLiteral("Network error: The request timed out."));
    EXPECT_EQ(server.requests().size(), 2U);
}

} // namespace
} // namespace quillo::test
