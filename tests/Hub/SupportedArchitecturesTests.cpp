/*
 * Holds the application's list of supported model types to the runtime's own registry and checks
 * how a search result is judged by that list. A type added to or removed from the runtime makes
 * the first test fail until the list follows.
 */
#include "Hub/SupportedArchitectures.h"

#include <gtest/gtest.h>
#include <orvik/model_container.h>

TEST(SupportedArchitectures, NamesExactlyWhatTheRuntimeRegisters) {
    const std::vector<std::string> registry = orvik::registeredArchitectures();
    // Two empty sets would compare equal, so an empty registry has to fail here.
    ASSERT_FALSE(registry.empty());
    QSet<QString> expected;
    for (const std::string& type : registry)
        expected.insert(QString::fromStdString(type));
    EXPECT_EQ(SupportedArchitectures::all(), expected);
    EXPECT_EQ(qsizetype(registry.size()), expected.size()) << "no type is registered twice";
    EXPECT_TRUE(SupportedArchitectures::all().contains("llama"));
}

TEST(SupportedArchitectures, JudgesOnlyResultsThatNameATypeAndComparesExactly) {
    const auto result = [](std::optional<HubService::ModelConfigInfo> config) {
        HubService::ModelSummary s;
        s.id = "o/n";
        s.config = std::move(config);
        return s;
    };
    // No config, or a config without a type, gives no verdict at all, which callers must keep
    // apart from false.
    EXPECT_EQ(SupportedArchitectures::supports(result(std::nullopt)), std::nullopt);
    EXPECT_EQ(SupportedArchitectures::supports(result(HubService::ModelConfigInfo{})), std::nullopt);
    EXPECT_EQ(SupportedArchitectures::supports(result(HubService::ModelConfigInfo{QStringLiteral("llama")})),
              true);
    // An empty string still counts as a named type and gives false. Capitals and trailing spaces
    // are not evened out.
    for (const QString other : {"bert", "Llama", "llama ", "", "qwen3.5"})
        EXPECT_EQ(SupportedArchitectures::supports(result(HubService::ModelConfigInfo{other})), false)
            << other.toStdString();
}
