/*
 * Tests the cloud transcription client against the fixture's scripted loopback server. Each test
 * scripts answers with server.script, calls transcribe through the fixture's run helper, and then
 * checks the Result and the requests the server recorded. The fixture records each retry wait in
 * waits and returns a zero delay, so the back-off schedule can be checked without sleeping. A
 * scripted answer is repeated for every retry, so the number of requests shows how many attempts
 * the client made. The tests cover the multipart body byte for byte, segment filtering, retry
 * counts and wait lengths, error kinds, token redaction, refused connections, timeouts and
 * cancelling.
 */
#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"

#include "CloudClientFixture.hpp"

#include <QRegularExpression>
#include <QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quillo::test {
namespace {

using app::AudioTranscriptionsClient;
using app::CloudErrorKind;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Lt;

using Result = AudioTranscriptionsClient::Result;

// A WAV-like payload with the bytes a careless encoder would mangle: NUL, 0xFF, CRLF and a
// line that looks like a boundary.
constexpr char audioBytes[] = "RIFF\x00\x01\xff\xfe\r\n--boundary\r\nWAVEdata";
// The literal's length minus one drops its terminating NUL, and building the string from a pointer
// and a length keeps the embedded NUL that a bare const char* constructor would stop at.
const std::string audio(audioBytes, sizeof audioBytes - 1);

// Builds a verbose_json answer whose top-level text is " top level". The segments text is pasted
// in raw, so "[]" and "null" can test the fallback to the top-level text.
std::string verbose(const std::string& segments) {
    return R"({"task":"transcribe","language":"en","duration":1.5,"text":" top level",)"
           R"("segments":)" +
           segments + "}";
}

class AudioTranscriptionsClientTest : public CloudClientFixture {
protected:
    // Builds a fresh client for each call. The prompt and token have defaults, so most tests only
    // script the server and then call this.
    Result transcribe(std::optional<QString> prompt = std::nullopt,
                      QString token = QStringLiteral("secret-token")) {
        AudioTranscriptionsClient service(baseUrl(), tuning());
        return run<Result>([&](auto done) {
            service.transcribe(QByteArray::fromStdString(audio), token, prompt, done);
        });
    }
};

// rfind(prefix, 0) == 0 tests whether the header starts with the prefix. A header without that
// exact prefix yields an empty boundary.
std::string boundaryOf(const RecordedRequest& request) {
    const std::string prefix = "multipart/form-data; boundary=";
    const std::string type = request.header("Content-Type");
    return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : std::string();
}

TEST_F(AudioTranscriptionsClientTest, SendsTheFormByteForByte) {
    server.script({{200, verbose(R"([{"id":0,"text":" Hello","no_speech_prob":0.01,)"
                                 R"("avg_logprob":-0.2,"compression_ratio":1.1},)"
                                 R"({"id":1,"text":" world.\n"}])")}});

    // The ï checks that the prompt goes out as UTF-8, the bytes C3 AF in the expected body.
    const Result result = transcribe(QStringLiteral("Quillo, NeMo, naïve"));

    ASSERT_TRUE(result) << result.error().description().toStdString();
    // When segments survive, their texts are joined and the top-level text is ignored. The leading
    // space and the trailing newline stay.
    EXPECT_EQ(result.value(), QStringLiteral(" Hello world.\n")); // kept untrimmed
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    const std::string b = boundaryOf(request);
    // The boundary must have the upper-case hexadecimal 8-4-4-4-12 form.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(QString::fromStdString(b))
                    .hasMatch())
        << b;
    // Part order is file, model, response_format, temperature, prompt, each ending in CRLF, and
    // the closing delimiter adds "--". The audio bytes must appear unchanged, including the NUL
    // and the line that looks like a boundary.
    const std::string expected =
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n" +
        "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n" + //
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\n" +
        "whisper-large-v3\r\n" + //
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n" +
        "verbose_json\r\n" + //
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n" +
        "0\r\n" + //
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n" +
        "Quillo, NeMo, na\xc3\xafve\r\n" + //
        "--" + b + "--\r\n";
    EXPECT_EQ(request.body, expected);
}

// Both an absent prompt and an empty one must leave out the prompt part, so the body ends with the
// temperature part.
TEST_F(AudioTranscriptionsClientTest, MissingOrEmptyPromptEndsWithTheTemperaturePart) {
    for (const std::optional<QString>& prompt :
         {std::optional<QString>(), std::optional(QString())}) {
        server.script({{200, verbose("[]")}});
        ASSERT_TRUE(transcribe(prompt));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const RecordedRequest& request : requests) {
        const std::string b = boundaryOf(request);
        const std::string tail = "name=\"temperature\"\r\n\r\n0\r\n--" + b + "--\r\n";
        EXPECT_TRUE(request.body.ends_with(tail));
        EXPECT_EQ(request.body.find("name=\"prompt\""), std::string::npos);
    }
}

// With an empty token the client fails before any request, and its message names the environment
// variable.
TEST_F(AudioTranscriptionsClientTest, EmptyTokenFailsWithoutARequest) {
    const Result result = transcribe(std::nullopt, QString());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::noAuth);
    EXPECT_TRUE(result.error().description().contains(QStringLiteral("QUILLO_API_TOKEN")));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AudioTranscriptionsClientTest, KeepsOnlySegmentsThatAreSpeechAndConfident) {
    struct Case {
        const char* name;
        std::string segments;
        const char* transcript;
    };
    // From these cases, a segment is dropped when no_speech_prob is 0.6 or more or avg_logprob is
    // -1.5 or less; 0.59 and -1.49 are kept. A string statistic drops the segment, while a null
    // one counts as absent. With no segments, or segments null, the top-level text is used.
    const std::vector<Case> cases = {
        {"likely silence dropped despite good logprob",
         R"([{"text":" um","no_speech_prob":0.8,"avg_logprob":-0.1},{"text":" yes"}])", " yes"},
        {"low confidence dropped",
         R"([{"text":" x","no_speech_prob":0.1,"avg_logprob":-2.0},{"text":" y"}])", " y"},
        {"neither statistic: kept", R"([{"text":" kept"}])", " kept"},
        {"thresholds themselves fail",
         R"([{"text":" a","no_speech_prob":0.6},{"text":" b","avg_logprob":-1.5},)"
         R"({"text":" c","no_speech_prob":0.59,"avg_logprob":-1.49}])",
         " c"},
        {"a statistic that is not a number fails",
         R"([{"text":" a","no_speech_prob":"0.1"},{"text":" b","avg_logprob":null}])", " b"},
        {"kept texts joined without separator", R"([{"text":"Hel"},{"text":"lo "}])", "Hello "},
        {"empty segments: top-level text", "[]", " top level"},
        {"no segments member: top-level text", "null", " top level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({{200, verbose(c.segments)}});
        const Result result = transcribe();
        ASSERT_TRUE(result) << result.error().description().toStdString();
        EXPECT_EQ(result.value(), QString::fromUtf8(c.transcript));
    }
}

// If every segment is dropped, the answer counts as empty and is retried, making five requests and
// four waits.
TEST_F(AudioTranscriptionsClientTest, AllSegmentsDroppedIsRetriedThenEmpty) {
    server.script({{200, verbose(R"([{"text":" noise","no_speech_prob":0.95}])")}});

    const Result result = transcribe();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::emptyResponse);
    EXPECT_EQ(result.error().description(), QStringLiteral("Empty transcription"));
    EXPECT_EQ(server.requests().size(), 5U);
    ASSERT_EQ(waits.size(), 4U);
    for (size_t k = 0; k < waits.size(); ++k) {
        // The base doubles with each attempt, for example k = 3 gives 8, so that wait must lie in
        // [8, 9).
        const double base = 1 << k; // 1, 2, 4, 8 s plus up to 1 s of jitter
        EXPECT_THAT(waits[k], AllOf(Ge(base), Lt(base + 1.0))) << "wait " << k;
    }
}

// Two 503 answers are retried after about 1 s and then about 2 s. The body is rebuilt for each
// attempt, so the three requests carry three different boundaries.
TEST_F(AudioTranscriptionsClientTest, GatewayErrorsAreRetriedWithAFreshBoundary) {
    server.script({{503, "busy"}, {503, "busy"}, {200, R"({"text":" third time"})"}});

    const Result result = transcribe();

    ASSERT_TRUE(result) << result.error().description().toStdString();
    EXPECT_EQ(result.value(), QStringLiteral(" third time"));
    ASSERT_EQ(waits.size(), 2U);
    EXPECT_THAT(waits[0], AllOf(Ge(1.0), Lt(2.0)));
    EXPECT_THAT(waits[1], AllOf(Ge(2.0), Lt(3.0)));
    std::set<std::string> boundaries;
    for (const RecordedRequest& request : server.requests()) {
        boundaries.insert(boundaryOf(request));
    }
    EXPECT_EQ(boundaries.size(), 3U);
}

// A numeric Retry-After is waited exactly. The date form is not read as a number, so the second
// wait is the normal back-off for that attempt, in [2, 3).
TEST_F(AudioTranscriptionsClientTest, RateLimitWaitsWhatTheServerAsks) {
    server.script({{429, "{}", {{"Retry-After", "7"}}},
                   {429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
                   {200, R"({"text":"ok"})"}});

    const Result result = transcribe();

    ASSERT_TRUE(result);
    ASSERT_EQ(waits.size(), 2U);
    EXPECT_EQ(waits[0], 7.0);
    EXPECT_THAT(waits[1], AllOf(Ge(2.0), Lt(3.0))) << "a date is no number: back-off instead";
}

// Five requests are made for each case, and the error describes the last answer received.
TEST_F(AudioTranscriptionsClientTest, PersistentFailuresReportTheLastError) {
    const std::vector<FailureCase> cases = {
        {{502, "<html>bad gateway</html>", {}, "text/html"},
         CloudErrorKind::serverError,
         "Server error (502)"},
        {{429, "{}"}, CloudErrorKind::rateLimited, "Rate limited, please wait"},
    };
    expectFailures(cases, 5, [&] { return transcribe(); });
}

// Refusals and unreadable 200 answers take one request and no wait. A 400 without a JSON error
// message reports just the status. A segment without text makes the answer invalid.
TEST_F(AudioTranscriptionsClientTest, RefusalsAndUnreadableAnswersAreNotRetried) {
    const std::vector<FailureCase> cases = {
        {{400, R"({"error":{"message":"file too short","type":"invalid_request_error"}})"},
         CloudErrorKind::apiError,
         "file too short"},
        {{400, "<html>Bad Request</html>", {}, "text/html"}, CloudErrorKind::apiError, "HTTP 400"},
        {{401, R"({"error":{"message":"Invalid API Key"}})", {{"WWW-Authenticate", "Bearer"}}},
         CloudErrorKind::apiError,
         "Invalid API Key"},
        {{501, "{}"}, CloudErrorKind::apiError, "HTTP 501"},
        {{200, "<html><body>captive portal</body></html>", {}, "text/html"},
         CloudErrorKind::invalidResponse,
         "Invalid response from server"},
        {{200, R"({"text":42})"}, CloudErrorKind::invalidResponse, "Invalid response from server"},
        {{200, R"({"text":"x","segments":[{"no_speech_prob":0.1}]})"},
         CloudErrorKind::invalidResponse,
         "Invalid response from server"},
    };
    expectFailures(cases, 1, [&] { return transcribe(); });
    EXPECT_TRUE(waits.empty());
}

// A server message that repeats the token gets "[token]" in its place.
TEST_F(AudioTranscriptionsClientTest, ServerMessagesNeverRepeatTheToken) {
    server.script({{401, R"({"error":{"message":"Invalid API Key: secret-token"}})"}});

    const Result result = transcribe();

    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().description().contains(QStringLiteral("secret-token")));
    EXPECT_EQ(result.error().description(), QStringLiteral("Invalid API Key: [token]"));
}

// A loopback URL on the port from closedLoopbackPort must fail as a refused connection. The four
// waits show five attempts were made.
TEST_F(AudioTranscriptionsClientTest, NoServerIsANetworkErrorAfterEveryAttempt) {
    const auto closed =
        app::ProxyBaseUrl::parse(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    AudioTranscriptionsClient service(closed.value(), tuning());

    const Result result = run<Result>([&](auto done) {
        service.transcribe(QByteArray("RIFF"), QStringLiteral("t"), std::nullopt, done);
    });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CloudErrorKind::networkError);
    EXPECT_TRUE(result.error().description().startsWith(QStringLiteral("Network error: ")));
    EXPECT_TRUE(
        result.error().description().contains(QStringLiteral("refused"), Qt::CaseInsensitive))
        << result.error().description().toStdString();
    EXPECT_EQ(waits.size(), 4U);
}

// With a 200 ms request timeout and a server that never answers, each of the five attempts times
// out.
TEST_F(AudioTranscriptionsClientTest, ASilentServerTimesOut) {
    server.script({ScriptedAnswer::silence()});
    AudioTranscriptionsClient service(baseUrl(), tuning(std::chrono::milliseconds(200)));

    const Result result = run<Result>([&](auto done) {
        service.transcribe(QByteArray("RIFF"), QStringLiteral("t"), std::nullopt, done);
    });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(),
              QStringLiteral("Network error: The request timed out."));
    EXPECT_EQ(server.requests().size(), 5U);
}

// The scripted answer is either a 503, which leaves the client in a 60 s retry wait, or silence,
// which leaves the request in flight. Cancel must end either state with the cancelled kind.
TEST_F(AudioTranscriptionsClientTest, CancelStopsTheUploadAndTheWaits) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
    };
    for (const Case& c : {Case{"while waiting to retry", {503, "busy"}},
                          Case{"while the server is silent", ScriptedAnswer::silence()}}) {
        SCOPED_TRACE(c.name);
        server.script({c.answer});
        // The server keeps its requests across loop iterations, so the count is taken relative to
        // this point.
        const size_t before = server.requests().size();
        app::CloudTuning slow = tuning();
        slow.retryWait = [](double) { return std::chrono::milliseconds(60'000); };
        AudioTranscriptionsClient service(baseUrl(), slow);
        std::optional<Result> result;
        app::CloudCallHandle call =
            service.transcribe(QByteArray("RIFF"), QStringLiteral("t"), std::nullopt,
                               [&](Result r) { result.emplace(std::move(r)); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() > before; }, 5000));
        // Gives the client time to reach its wait or its in-flight state before the cancel.
        QTest::qWait(50);

        call.cancel();
        call.cancel(); // a second cancel is harmless

        ASSERT_TRUE(awaitValue(result, std::chrono::seconds(2)));
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, CloudErrorKind::cancelled);
        // Exactly one new request shows that no retry was sent after the cancel.
        EXPECT_EQ(server.requests().size() - before, 1U);
    }
}

} // namespace
} // namespace quillo::test
