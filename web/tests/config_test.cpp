/*
 * Checks how the web program turns raw settings into usable values: the port, the bind address,
 * the config.env file, the single-user switch, the log folder and the log filter. Most tests feed
 * a table or a row of inputs to one parser and compare the result. The config.env tests work
 * through the process environment, so they first unset the names they use and then read them back
 * with getenv.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_server.hpp"
#include "vorandel/api/app_state.hpp"
#include "vorandel/web/config.hpp"
#include "vorandel/web/logging.hpp"

using namespace vorandel;
using namespace vorandel::web;

TEST(Port, AcceptsOnlyPlainDecimalPortNumbers) {
    struct Case {
        std::optional<std::string> raw;
        std::uint16_t expected;
    };
    // Unset, empty or unreadable text falls back to 8080, while 0 is kept as a port. 65535 is the
    // largest 16-bit value, so 65536 must fall back instead of wrapping round to 0.
    const Case cases[] = {
        {std::nullopt, 8080}, {"8081", 8081}, {"+8081", 8081}, {"0", 0},       {"65535", 65535},
        {"65536", 8080},      {"", 8080},     {"+", 8080},     {"-1", 8080},   {"abc", 8080},
        {" 8081", 8080},      {"8080x", 8080}, {"99999999999", 8080},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.raw), c.expected) << c.raw.value_or("<unset>");
}

TEST(BindAddress, TakesIpLiteralsAndKnowsLoopback) {
    struct Case {
        std::string raw;
        bool valid;
        bool loopback;
        std::string shown;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, "127.0.0.1:8080"},
        {"127.0.0.2", true, true, "127.0.0.2:8080"},
        {"0.0.0.0", true, false, "0.0.0.0:8080"},
        {"192.168.1.10", true, false, "192.168.1.10:8080"},
        {"::1", true, true, "[::1]:8080"},
        {"::", true, false, "[::]:8080"},
        {"::ffff:127.0.0.1", true, false, "[::ffff:127.0.0.1]:8080"},
        {"localhost", false, false, ""},
        {"", false, false, ""},
        {" 127.0.0.1", false, false, ""},
        {"[::1]", false, false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bind_address(c.raw);
        // ASSERT ends the test on a mismatch, because the lines below dereference the parsed
        // address.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.raw;
        if (!c.valid) continue;
        EXPECT_EQ(parsed->loopback, c.loopback) << c.raw;
        EXPECT_EQ(socket_address_text(*parsed, 8080), c.shown);
    }
}

TEST(ConfigEnv, SetsTrimmedPairsAndSkipsTheRest) {
    test_support::ScopedEnv env;
    // Starts from unset names, or the nullptr checks for VT_E and VT_NOEQ could see a value from
    // outside the test.
    for (const char* k : {"VT_A", "VT_B", "VT_C", "VT_D", "VT_E", "VT_NOEQ"}) env.set(k, std::nullopt);
    // A value already in the process is overwritten by the file: VT_A ends as "from file".
    env.set("VT_A", "from-process");
    apply_config_text(
        "# comment\n"
        "  VT_A  =  from file  \r\n"
        "VT_B=x=y\n"
        "VT_C=\n"
        "VT_D=\"quoted\" # not a comment\n"
        "VT_NOEQ\n"
        "   # VT_E=skipped\n"
        "VT_B=later wins\n");
    EXPECT_STREQ(std::getenv("VT_A"), "from file");
    EXPECT_STREQ(std::getenv("VT_B"), "later wins");
    EXPECT_STREQ(std::getenv("VT_C"), "");
    EXPECT_STREQ(std::getenv("VT_D"), "\"quoted\" # not a comment");
    EXPECT_EQ(std::getenv("VT_E"), nullptr);
    EXPECT_EQ(std::getenv("VT_NOEQ"), nullptr);
}

TEST(ConfigEnv, FileBesideTheExecutableWins) {
    test_support::TempDir exe_dir;
    test_support::TempDir cwd;
    test_support::ScopedEnv env;
    env.set("VT_WHERE", std::nullopt);
    {
        // The temporary stream closes at the end of the statement, so the text is written before
        // apply_config_env reads it.
        std::ofstream(cwd.path() / "config.env") << "VT_WHERE=cwd\n";
    }
    EXPECT_EQ(apply_config_env(exe_dir.path(), cwd.path()), cwd.path() / "config.env");
    EXPECT_STREQ(std::getenv("VT_WHERE"), "cwd");
    {
        std::ofstream(exe_dir.path() / "config.env") << "VT_WHERE=exe\n";
    }
    // Clears what the first call left, so "exe" can only come from the second call.
    env.set("VT_WHERE", std::nullopt);
    EXPECT_EQ(apply_config_env(exe_dir.path(), cwd.path()), exe_dir.path() / "config.env");
    EXPECT_STREQ(std::getenv("VT_WHERE"), "exe");
}

TEST(SingleUserSwitch, OnlyTheFourLowerCaseWords) {
    // Surrounding white space is trimmed, but case is not folded: "  yes\n" is on and "YES" is
    // off.
    for (const char* on : {"1", "on", "yes", "true", "  yes\n", "\ttrue "}) EXPECT_TRUE(api::single_user_switch_value(on)) << on;
    for (const char* off : {"", "0", "no", "off", "false", "True", "YES", "2", "y"}) {
        EXPECT_FALSE(api::single_user_switch_value(off)) << off;
    }
}

TEST(LogFolder, FollowsTheDatabaseFolder) {
    test_support::TempDir tmp;
    const auto nested = tmp.path() / "a" / "b" / "v.db";
    EXPECT_EQ(choose_log_folder("sqlite:" + nested.string(), std::nullopt), nested.parent_path());
    // Has to follow the call above, which creates a/b as a side effect of choosing it.
    EXPECT_TRUE(std::filesystem::is_directory(nested.parent_path())) << "the folder is created";
    EXPECT_EQ(choose_log_folder(std::nullopt, std::nullopt), std::filesystem::path("."));
    EXPECT_EQ(choose_log_folder("postgres://x/y", std::nullopt), std::filesystem::path("."));
    EXPECT_EQ(choose_log_folder("sqlite:v.db", std::nullopt), std::filesystem::path("."));
    EXPECT_EQ(choose_log_folder("sqlite:", "/appdata"), std::filesystem::path("/appdata/Vorandel"));
    // On Linux no folder can be made under /proc, so the choice falls back to Vorandel under the
    // second argument.
    EXPECT_EQ(choose_log_folder("sqlite:/proc/forbidden/x/v.db", "/appdata"), std::filesystem::path("/appdata/Vorandel"));
}

TEST(LogFilter, ParsesDirectivesOrRefusesThem) {
    EXPECT_EQ(parse_log_filter("debug")->global_level, "debug");
    // The part without "=" is the global level, so one target entry remains.
    EXPECT_EQ(parse_log_filter("warn,vorandel=debug")->per_target.size(), 1U);
    EXPECT_FALSE(parse_log_filter("chatty"));
    EXPECT_FALSE(parse_log_filter(""));
    EXPECT_FALSE(parse_log_filter("vorandel=loud"));
}
