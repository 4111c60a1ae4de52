// Where the model hub is and how it is reached.
#include "speech/Hub/ModelRegistry.hpp"

#include "speech/support/HubTestSupport.hpp"

#include <gtest/gtest.h>

namespace quillo::speech {
namespace {

TEST(ModelRegistryTest, ResolvesTheHubAddressInOrder) {
    {
        // REGISTRY_URL outranks MODEL_REGISTRY_URL, and an address set in code outranks both;
        // setting nullopt clears it so the later blocks see the environment again.
        const test::ScopedEnvironment env{{"REGISTRY_URL", "http://a"},
                                          {"MODEL_REGISTRY_URL", "http://b"}};
        EXPECT_EQ(ModelRegistry::baseURL(), "http://a");
        ModelRegistry::setBaseURL("http://override");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://override");
        ModelRegistry::setBaseURL(std::nullopt);
    }
    {
        const test::ScopedEnvironment env{{"REGISTRY_URL", std::nullopt},
                                          {"MODEL_REGISTRY_URL", "http://b"}};
        EXPECT_EQ(ModelRegistry::baseURL(), "http://b");
        EXPECT_EQ(*ModelRegistry::apiModels("o/r", "tree/main"),
                  "http://b/api/models/o/r/tree/main");
        // The file name is used as given: an already encoded %20 is not encoded again.
        EXPECT_EQ(*ModelRegistry::resolveModel("o/r", "a%20b"), "http://b/o/r/resolve/main/a%20b");
        EXPECT_EQ(*ModelRegistry::resolveDataset("o/r", "x"),
                  "http://b/datasets/o/r/resolve/main/x");
    }
    {
        const test::ScopedEnvironment env{{"REGISTRY_URL", std::nullopt},
                                          {"MODEL_REGISTRY_URL", std::nullopt}};
        // With neither variable set, the built-in default is used.
        EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    }
    // A base that does not form a URL makes the built address fail, and the message carries the
    // whole attempted text.
    const test::ScopedEnvironment env{{"REGISTRY_URL", "not a url"}};
    const auto bad = ModelRegistry::apiModels("o/r", "tree/main");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description(),
              "Invalid URL construction: not a url/api/models/o/r/tree/main");
}

TEST(ModelRegistryTest, AcceptsOnlyProxiesWithHostAndPort) {
    // A proxy without a port is dropped rather than given a default one, so only the http entry
    // survives.
    const test::ScopedEnvironment env{{"https_proxy", "http://proxy.example"},
                                      {"http_proxy", "http://cache.example:3128"}};
    const auto settings = ModelRegistry::configureProxySettings();
    EXPECT_FALSE(settings.https);
    ASSERT_TRUE(settings.http);
    EXPECT_EQ(*settings.http, (ModelRegistry::Proxy{"cache.example", 3128}));
}

TEST(ModelRegistryTest, PercentEncodesOutsideTheUrlPathCharacters) {
    // Letters, digits, '/', '~', '-', '_' and '.' stay as they are; space, '#', '?', '%' and each
    // UTF-8 byte of ü become %XX.
    EXPECT_EQ(ModelRegistry::percentEncodePath("a b/c#d?e%f/ü~x-y_z.json"),
              "a%20b/c%23d%3Fe%25f/%C3%BC~x-y_z.json");
}

} // namespace
} // namespace quillo::speech
