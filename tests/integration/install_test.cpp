// The installed tree is what other projects build against: this installs the build into a
// fresh prefix, builds tests/consumer against it once through find_package and once through
// pkg-config, runs both against the private session and checks what they print against
// pw-dump; and it reads the installed manual page.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dump.hpp"
#include "session.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using test_support::output_of;
using test_support::run;

namespace fs = std::filesystem;

namespace
{
    using test_support::shell_quoted;

    // What a consumer prints, from the daemon's own description of itself.
    std::string expected_from_pw_dump()
    {
        auto name = test_support::dumped(test_support::objects_of("Core") + " | .info.name");
        auto nodes = test_support::dumped("[" + test_support::objects_of("Node") + "] | length");
        return "core: " + name + "nodes: " + nodes;
    }

    // Runs the consumer until its output matches pw-dump's (the session may still be settling
    // when the test starts); returns the last output for the failure message.
    std::string agrees_with_pw_dump(const std::string &command, std::string &expected)
    {
        std::string out;
        test_support::wait_until(
            [&]
            {
                auto result = run(command);
                out = "status " + std::to_string(result.status) + "\n" + result.out;
                expected = "status 0\n" + expected_from_pw_dump();
                return out == expected;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(200));
        return out;
    }

    // Where the loader finds libtolvane for a program, after following links and "..".
    std::string loaded_library(const std::string &ldd_output)
    {
        const std::string key = std::string{"libtolvane.so."} + TOLVANE_SOVERSION + " => ";
        auto start = ldd_output.find(key);
        if (start == std::string::npos)
        {
            return "(not found in: " + ldd_output + ")";
        }
        start += key.size();
        auto path = ldd_output.substr(start, ldd_output.find(' ', start) - start);
        std::error_code ec;
        auto resolved = fs::canonical(path, ec);
        return ec ? path : resolved.string();
    }

    class InstalledTree : public ::testing::Test
    {
      protected:
        static inline std::optional<test_support::temporary_directory> directory;
        static inline std::string prefix;
        static inline std::string install_log;
        static inline int install_status = -1;

        static void SetUpTestSuite()
        {
            prefix = directory.emplace("install").path();
            auto result = run(shell_quoted(TOLVANE_CMAKE) + " --install " + shell_quoted(TOLVANE_BINARY_DIR) +
                              " --prefix " + shell_quoted(prefix) + " 2>&1");
            install_status = result.status;
            install_log = result.out;
        }

        static void TearDownTestSuite() { directory.reset(); }

        void SetUp() override
        {
            ASSERT_EQ(install_status, 0) << install_log;
            test_support::require_program("pkg-config", "pkg-config");
            test_support::require_program("pw-dump", "pipewire-bin");
            test_support::require_program("jq", "jq");
        }

        static std::string libdir() { return prefix + "/" + TOLVANE_INSTALL_LIBDIR; }
        static std::string at(const std::string &relative) { return prefix + "/" + relative; }
        static std::string installed_library()
        {
            return fs::canonical(libdir() + "/libtolvane.so." + TOLVANE_SOVERSION).string();
        }

        // The program built through pkg-config has no run path: the loader is told where to look.
        static std::string with_library(const std::string &command)
        {
            return "LD_LIBRARY_PATH=" + shell_quoted(libdir()) + " " + command;
        }
    };

    TEST_F(InstalledTree, HoldsTheVersionedLibraryEveryPublicHeaderThePackageFilesTheToolAndItsManual)
    {
        // libtolvane.so -> libtolvane.so.MAJOR.MINOR (the SONAME) -> libtolvane.so.VERSION
        const std::string so = libdir() + "/libtolvane.so";
        const std::string soname = std::string{"libtolvane.so."} + TOLVANE_SOVERSION;
        const std::string real = std::string{"libtolvane.so."} + TOLVANE_VERSION;
        EXPECT_TRUE(fs::is_regular_file(libdir() + "/" + real));
        EXPECT_EQ(fs::read_symlink(libdir() + "/" + soname), real);
        EXPECT_EQ(fs::read_symlink(so), soname);
        EXPECT_NE(output_of("readelf -d " + shell_quoted(libdir() + "/" + real))
                      .find("Library soname: [" + soname + "]"),
                  std::string::npos);

        // Exactly the public headers: each of include/tolvane, and nothing private from src/.
        const fs::path source = fs::path(test_support::source_dir()) / "include" / "tolvane";
        const fs::path installed = fs::path(at(TOLVANE_INSTALL_INCLUDEDIR)) / "tolvane";
        std::vector<std::string> wanted;
        std::vector<std::string> present;
        for (const auto &entry : fs::recursive_directory_iterator(source))
        {
            if (entry.is_regular_file())
            {
                wanted.push_back(fs::relative(entry.path(), source).string());
            }
        }
        for (const auto &entry : fs::recursive_directory_iterator(installed))
        {
            if (entry.is_regular_file())
            {
                present.push_back(fs::relative(entry.path(), installed).string());
            }
        }
        std::sort(wanted.begin(), wanted.end());
        std::sort(present.begin(), present.end());
        EXPECT_FALSE(wanted.empty());
        EXPECT_EQ(present, wanted);

        for (const char *file :
             {"tolvane-config.cmake", "tolvane-config-version.cmake", "tolvane-targets.cmake"})
        {
            EXPECT_TRUE(fs::is_regular_file(libdir() + "/cmake/tolvane/" + file)) << file;
        }
        EXPECT_TRUE(fs::is_regular_file(libdir() + "/pkgconfig/tolvane.pc"));
        EXPECT_TRUE(fs::is_regular_file(at(TOLVANE_INSTALL_MANDIR) + "/man1/tolvane.1"));

        const std::string tool = at(TOLVANE_INSTALL_BINDIR) + "/tolvane";
        ASSERT_TRUE(fs::is_regular_file(tool));
        if (TOLVANE_SELF_CONTAINED_TOOL)
        {
            // The installed tool runs from the prefix without help: it carries the library's
            // code and (unless sanitized) the C++ runtime, and needs only libpipewire and the C
            // library.
            const auto libraries = output_of("env -u LD_LIBRARY_PATH ldd " + shell_quoted(tool));
            EXPECT_THAT(libraries, testing::HasSubstr("libpipewire-0.3.so.0 => /"));
            EXPECT_THAT(libraries, testing::Not(testing::HasSubstr("not found")));
            EXPECT_THAT(libraries, testing::Not(testing::HasSubstr("libtolvane")));
            if (TOLVANE_TOOL_STATIC_RUNTIME)
            {
                EXPECT_THAT(libraries, testing::Not(testing::HasSubstr("libstdc++")));
            }
        }
        else
        {
            // It links the installed library, which the loader is told of as for any program
            // in a prefix it does not search.
            const auto libraries = output_of(with_library("ldd " + shell_quoted(tool)));
            EXPECT_EQ(loaded_library(libraries), installed_library());
            EXPECT_THAT(libraries, testing::HasSubstr("libstdc++.so.6 => /"));
            EXPECT_THAT(libraries, testing::Not(testing::HasSubstr("not found")));
        }
    }

    TEST_F(InstalledTree, PkgConfigFileNamesTheInstalledFilesAndLibpipewire)
    {
        const std::string env = "PKG_CONFIG_PATH=" + shell_quoted(libdir() + "/pkgconfig") + " ";
        EXPECT_EQ(output_of(env + "pkg-config --modversion tolvane"), std::string{TOLVANE_VERSION} + "\n");
        EXPECT_EQ(output_of(env + "pkg-config --print-requires tolvane"), "libpipewire-0.3\n");

        // The paths are relative to the .pc file, so they follow the prefix given at install time.
        auto include = output_of(env + "pkg-config --variable=includedir tolvane");
        auto lib = output_of(env + "pkg-config --variable=libdir tolvane");
        ASSERT_FALSE(include.empty());
        ASSERT_FALSE(lib.empty());
        include.pop_back();
        lib.pop_back();
        EXPECT_EQ(fs::canonical(include), fs::canonical(at(TOLVANE_INSTALL_INCLUDEDIR)));
        EXPECT_EQ(fs::canonical(lib), fs::canonical(libdir()));

        auto flags = output_of(env + "pkg-config --cflags --libs tolvane");
        EXPECT_NE(flags.find("-ltolvane"), std::string::npos) << flags;
        EXPECT_NE(flags.find("-lpipewire-0.3"), std::string::npos) << flags;
        EXPECT_NE(flags.find("/pipewire-0.3"), std::string::npos) << flags;
    }

    TEST_F(InstalledTree, ConsumerBuiltWithFindPackageTalksToTheDaemon)
    {
        test_support::shared_session();
        const std::string build = prefix + "/consumer-cmake";
        const std::string flags = TOLVANE_CONSUMER_FLAGS;
        auto configured = run(
            shell_quoted(TOLVANE_CMAKE) + " -S " +
            shell_quoted(test_support::source_dir() + "/tests/consumer") + " -B " + shell_quoted(build) +
            " -G " + shell_quoted(TOLVANE_CMAKE_GENERATOR) + " -DCMAKE_PREFIX_PATH=" + shell_quoted(prefix) +
            " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTOLVANE_WANTED_VERSION=" + TOLVANE_SOVERSION +
            " -DCMAKE_CXX_COMPILER=" + shell_quoted(TOLVANE_CXX) + " -DCMAKE_CXX_FLAGS=" +
            shell_quoted(flags) + " -DCMAKE_EXE_LINKER_FLAGS=" + shell_quoted(flags) + " 2>&1");
        ASSERT_EQ(configured.status, 0) << configured.out;
        auto built = run(shell_quoted(TOLVANE_CMAKE) + " --build " + shell_quoted(build) + " 2>&1");
        ASSERT_EQ(built.status, 0) << built.out;

        // The package came from the prefix, not from this build tree.
        auto cache = output_of("grep '^tolvane_DIR:' " + shell_quoted(build + "/CMakeCache.txt"));
        EXPECT_EQ(cache, "tolvane_DIR:PATH=" + libdir() + "/cmake/tolvane\n");
        EXPECT_EQ(
            loaded_library(output_of("env -u LD_LIBRARY_PATH ldd " + shell_quoted(build + "/consumer"))),
            installed_library());

        std::string expected;
        auto out = agrees_with_pw_dump(shell_quoted(build + "/consumer"), expected);
        EXPECT_EQ(out, expected);
    }

    TEST_F(InstalledTree, ConsumerBuiltWithPkgConfigTalksToTheDaemon)
    {
        test_support::shared_session();
        const std::string program = prefix + "/consumer-pkg-config";
        auto built = run("export PKG_CONFIG_PATH=" + shell_quoted(libdir() + "/pkgconfig") + "; " +
                         shell_quoted(TOLVANE_CXX) + " -std=c++17 " + TOLVANE_CONSUMER_FLAGS + " " +
                         shell_quoted(test_support::source_dir() + "/tests/consumer/main.cpp") + " -o " +
                         shell_quoted(program) + " $(pkg-config --cflags --libs tolvane) 2>&1");
        ASSERT_EQ(built.status, 0) << built.out;

        EXPECT_EQ(loaded_library(output_of(with_library("ldd " + shell_quoted(program)))),
                  installed_library());

        std::string expected;
        auto out = agrees_with_pw_dump(with_library(shell_quoted(program)), expected);
        EXPECT_EQ(out, expected);
    }

    TEST_F(InstalledTree, ManualRendersCleanlyWithTheToolsOwnUsageLineAndOutputLines)
    {
        test_support::require_program("man", "man-db");
        const std::string page = at(TOLVANE_INSTALL_MANDIR) + "/man1/tolvane.1";
        const std::string errors = prefix + "/man.err";
        auto rendered = run("LC_ALL=C MANWIDTH=100 man --warnings -l -P cat " + shell_quoted(page) + " 2>" +
                            shell_quoted(errors));
        ASSERT_EQ(rendered.status, 0);
        EXPECT_EQ(output_of("cat " + shell_quoted(errors)), "") << "groff warnings";

        // The usage line exactly as the installed tool prints it when run by its name.
        auto usage =
            run(with_library("PATH=" + shell_quoted(at(TOLVANE_INSTALL_BINDIR)) + ":\"$PATH\" tolvane"));
        EXPECT_EQ(usage.status, 1);
        ASSERT_EQ(usage.out, "Usage: tolvane <target | --list-targets>\n");
        EXPECT_NE(rendered.out.find(usage.out), std::string::npos) << rendered.out;

        for (const char *text :
             {"tolvane --list-targets", "Added  : ", "Removed: ", "Link   : target:port -> port",
              "EXIT STATUS", "Failed to connect core", "EXAMPLES"})
        {
            EXPECT_NE(rendered.out.find(text), std::string::npos) << text << "\n" << rendered.out;
        }
    }

    // The compile command of one source in a build's compile_commands.json.
    std::string compile_command(const std::string &build, const std::string &source_suffix)
    {
        return test_support::trimmed(output_of("jq -r --arg suffix " + shell_quoted(source_suffix) +
                                               " '.[] | select(.file | endswith($suffix)) | .command' " +
                                               shell_quoted(build + "/compile_commands.json")));
    }

    // A project that vendors this tree with add_subdirectory configures and builds it on a
    // machine without GoogleTest, and none of the tree's warning or sanitizer flags reach the
    // project's own code.
    TEST(EmbeddedTree, BuildsWithoutGoogleTestAndKeepsItsFlagsToItself)
    {
        test_support::require_program("jq", "jq");
        const test_support::temporary_directory directory("embedded");
        const std::string build = directory / "build";
        const auto configure = [&](const std::string &sanitize)
        {
            return run(shell_quoted(TOLVANE_CMAKE) + " -S " +
                       shell_quoted(test_support::source_dir() + "/tests/embedder") + " -B " +
                       shell_quoted(build) + " -G " + shell_quoted(TOLVANE_CMAKE_GENERATOR) +
                       " -DTOLVANE_TREE=" + shell_quoted(test_support::source_dir()) +
                       " -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTOLVANE_WERROR=ON -DTOLVANE_SANITIZE=" +
                       sanitize + " -DCMAKE_CXX_COMPILER=" + shell_quoted(TOLVANE_CXX) + " 2>&1");
        };

        // The compile commands are written at configure time; the sanitized configuration is
        // only read, since a sanitized library needs a sanitized consumer to link.
        auto configured = configure("ON");
        ASSERT_EQ(configured.status, 0) << configured.out;
        const auto library = compile_command(build, "/src/core.cpp");
        EXPECT_THAT(library, testing::HasSubstr("-Wall"));
        EXPECT_THAT(library, testing::HasSubstr("-Werror"));
        EXPECT_THAT(library, testing::HasSubstr("-fsanitize=address"));
        const auto consumer = compile_command(build, "/tests/consumer/main.cpp");
        ASSERT_FALSE(consumer.empty());
        for (const char *flag : {"-Wall", "-Wextra", "-Werror", "-fsanitize"})
        {
            EXPECT_THAT(consumer, testing::Not(testing::HasSubstr(flag)));
        }

        configured = configure("OFF");
        ASSERT_EQ(configured.status, 0) << configured.out;
        auto built =
            run(shell_quoted(TOLVANE_CMAKE) + " --build " + shell_quoted(build) + " --parallel 4 2>&1");
        ASSERT_EQ(built.status, 0) << built.out;
    }
} // namespace
