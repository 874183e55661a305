// The shell completion against the private session: after `tolvane ` it offers the options
// and the lines `tolvane --list-targets` prints (the built tool's, found in PATH), escaped as
// they must be typed, after `tolvane -- ` those lines alone, and nothing when no daemon
// answers. The bash function runs as bash calls it for <TAB>; then bash and zsh run
// interactively in a terminal and complete a line for real.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dump.hpp"
#include "session.hpp"
#include "streams.hpp"
#include "temporary_directory.hpp"
#include "text.hpp"

using namespace test_support;
using testing::ElementsAreArray;
using strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace
{
    // A name as it is typed unquoted: a backslash before every character the shell would
    // take as something else (the names here hold only these kinds).
    std::string typed(const std::string &name)
    {
        std::string out;
        for (char c : name)
        {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
                std::string{"._/-:"}.find(c) == std::string::npos)
            {
                out += '\\';
            }
            out += c;
        }
        return out;
    }

    const std::string completion_file = source_dir() + "/dist/completion/tolvane.bash";
    const std::string zsh_completion_file = source_dir() + "/dist/completion/_tolvane";
    const std::string bash_completion_library = "/usr/share/bash-completion/bash_completion";

    // What bash offers for the words typed after "tolvane" (the last one being completed):
    // the completion function runs as bash runs it for <TAB>, with or without the
    // bash-completion library loaded, in the environment given (the session's by default).
    strings offered(const strings &words, bool with_library, const std::string &environment = {})
    {
        std::string script;
        if (with_library)
        {
            script += "source " + shell_quoted(bash_completion_library) + "\n";
        }
        script += "source " + shell_quoted(completion_file) + "\n";
        std::string line = "tolvane";
        script += "COMP_WORDS=(tolvane";
        for (const auto &word : words)
        {
            script += " " + shell_quoted(word);
            line += " " + word;
        }
        script += ")\nCOMP_CWORD=" + std::to_string(words.size()) + "\n";
        script += "COMP_LINE=" + shell_quoted(line) + "\nCOMP_POINT=${#COMP_LINE}\n";
        // The function bash would call for <TAB>, with the arguments bash gives it.
        script += "function=$(complete -p tolvane | sed -n 's/^complete -F \\([^ ]*\\) tolvane$/\\1/p')\n"
                  "[ -n \"$function\" ] || { echo 'no completion is registered for tolvane' >&2; exit 3; }\n"
                  "\"$function\" tolvane \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const temporary_directory dir("completion");
        std::ofstream(dir / "complete.sh") << script;
        auto result =
            run(environment + " bash --norc --noprofile " + shell_quoted(dir / "complete.sh") + " 2>&1");
        EXPECT_EQ(result.status, 0) << result.out;
        auto out = sorted_lines(result.out);
        // An empty COMPREPLY prints one empty line.
        out.erase(std::remove(out.begin(), out.end(), std::string{}), out.end());
        return out;
    }

    // What a helper of each shell's completion (_tolvane_candidates, _tolvane_targets)
    // prints from the session, one per line.
    strings from_bash(const std::string &helper)
    {
        return sorted_lines(
            output_of("bash --norc --noprofile -c " +
                      shell_quoted("source " + shell_quoted(completion_file) + "; " + helper)));
    }
    strings from_zsh(const std::string &helper)
    {
        return sorted_lines(
            output_of("zsh -f -c " + shell_quoted("autoload -Uz compinit && compinit -u -D && source " +
                                                  shell_quoted(zsh_completion_file) + " && " + helper)));
    }

    // The words the tool takes as an option when they are its one argument.
    const strings options = {"--help", "--list-targets", "--version", "-h"};
    bool is_option(const std::string &word)
    {
        return std::find(options.begin(), options.end(), word) != options.end();
    }

    // The words of the command line an interactive shell runs after completing what was
    // typed with <TAB>, joined by "|": readline or zsh's completion system, driven through a
    // terminal by zsh's zpty, with the completion loaded as a login shell would load it.
    std::string completed_interactively(const std::string &shell, const std::string &typed_line)
    {
        const std::string start = shell == "zsh" ? R"(zpty z 'zsh -f -i'
zpty -w z "PS1='> '; fpath=('$COMPLETION_DIR' \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'r() { print -r -- RES\ULT\<"${(j:|:)@}"\> }; print RE\ADY'
)"
                                                 : R"(zpty z 'bash --norc --noprofile -i'
zpty -w z "PS1='> '; source '$BASH_COMPLETION'; source '$COMPLETION_DIR/tolvane.bash'"
zpty -w z 'r() { local IFS="|"; echo RES\ULT\<"$*"\>; }; echo RE\ADY'
)";
        const temporary_directory dir(shell);
        // The markers are written with backslashes, so that the terminal's echo of the input
        // does not match them. The shell reads the keys in order: it completes the line, then
        // goes to its start and runs it as the arguments of r.
        std::ofstream(dir / "drive.zsh") << "zmodload zsh/zpty\n"
                                         << start << R"(zpty -r -m z out '*READY*'
zpty -w -n z "$1"$'\t\C-ar \n'
zpty -r -m z out '*RESULT<*>*'
print -r -- "$out"
zpty -d z
)";
        auto result =
            run("COMPLETION_DIR=" + shell_quoted(source_dir() + "/dist/completion") +
                " BASH_COMPLETION=" + shell_quoted(bash_completion_library) + " timeout 30 zsh -f " +
                shell_quoted(dir / "drive.zsh") + " " + shell_quoted(typed_line) + " 2>&1");
        auto begin = result.out.find("RESULT<");
        auto end = result.out.find('>', begin);
        if (result.status != 0 || begin == std::string::npos || end == std::string::npos)
        {
            ADD_FAILURE() << shell << " did not run the completed line (status " << result.status
                          << "): " << result.out;
            return {};
        }
        begin += std::string{"RESULT<"}.size();
        return result.out.substr(begin, end - begin);
    }

    // Nodes made on the shared session for the whole suite, each with the properties given,
    // plus a label to find them by; pw-cli leaves them behind when it exits.
    class Completion : public ::testing::Test
    {
      protected:
        static inline std::optional<temporary_directory> dir;
        static inline std::vector<std::unique_ptr<child_process>> players;

        static std::string label_ids()
        {
            return dumped(".[] | select(.info.props[\"tolvane.test\"] == \"completion\") | .id");
        }

        static void SetUpTestSuite()
        {
            // Made first: the tests name it even when a missing program fails the suite.
            dir.emplace("completion-suite");
            for (const auto &[program, package] :
                 std::vector<std::pair<std::string, std::string>>{{"bash", "bash"},
                                                                  {"pw-dump", "pipewire-bin"},
                                                                  {"pw-cli", "pipewire-bin"},
                                                                  {"pw-play", "pipewire-bin"},
                                                                  {"jq", "jq"},
                                                                  {"sox", "sox"},
                                                                  {"timeout", "coreutils"}})
            {
                ASSERT_NO_FATAL_FAILURE(require_program(program, package));
            }
            shared_session();
            // The completion runs the tool it finds in PATH: the one built here.
            const std::string tools = fs::path(tool_path()).parent_path().string();
            setenv("PATH", (tools + ":" + std::getenv("PATH")).c_str(), 1);
            ASSERT_TRUE(fs::equivalent(find_program("tolvane"), tool_path())) << find_program("tolvane");
            const std::string playback = "media.class=Stream/Output/Audio ";
            const strings nodes = {
                playback + "node.name=comp-violin application.name=Violin",
                playback + "node.name=\"comp flute two\" application.process.binary=\"flute player\"",
                // What the listing leaves out, the completion leaves out.
                playback + "node.name=comp-chromium application.name=\"Chromium input\"",
                playback + "node.name=comp-helper application.process.binary=\"Chromium input\"",
                // The rule is on the name the listing shows, not on node.name.
                playback + "node.name=\"Chromium input\" application.name=Browser",
                "media.class=Stream/Input/Audio node.name=comp-recorder application.name=Recorder",
                "media.class=Audio/Sink node.name=comp-sink",
                // Two streams of one name are offered once.
                playback + "node.name=comp-twin application.name=Twin",
                playback + "node.name=comp-twin application.name=Twin",
                // pw-dump writes a value that reads as a number as a number.
                playback + "node.name=1200",
                // Names come from other programs; completing must never run what they hold.
                playback + "node.name=\"comp$(touch " + (*dir / "ran") + ")\"",
                // Quotes, a colon and a control character, which the listing writes escaped.
                playback + "node.name=comp-quote application.name=\"say \\\"hi\\\"\"",
                playback + "node.name=comp-colon application.name=\"Call: Bob's mates'\"",
                playback + "node.name=comp-lines application.name=\"two\\nlines\"",
                // A name spelt like an option.
                playback + "node.name=comp-dash application.name=--help",
            };
            for (const auto &props : nodes)
            {
                auto created = run("timeout 20 pw-cli create-node adapter " +
                                   shell_quoted("{ factory.name=support.null-audio-sink object.linger=true "
                                                "tolvane.test=completion " +
                                                props + " }") +
                                   " >/dev/null 2>&1");
                ASSERT_EQ(created.status, 0) << "pw-cli could not create a node with " << props;
            }
            players.push_back(play("comp-player", "Player", tone_file(440, 60)));
            // pipewire-alsa names every client's stream "ALSA Playback"; the listing tells them
            // apart by their application.name.
            players.push_back(play("ALSA Playback", "aplay", tone_file(440, 60)));
            players.push_back(play("ALSA Playback", "sox", tone_file(1200, 60)));
            ASSERT_TRUE(wait_until(
                [&]
                {
                    auto ids = sorted_lines(label_ids());
                    auto names = lines(dumped(".[] | .info.props[\"node.name\"]? // empty"));
                    return ids.size() == nodes.size() &&
                           std::count(names.begin(), names.end(), "comp-player") == 1 &&
                           std::count(names.begin(), names.end(), "ALSA Playback") == 2;
                }))
                << "the daemon does not show the nodes made for the test";
        }

        static void TearDownTestSuite()
        {
            players.clear();
            for (const auto &id : sorted_lines(label_ids()))
            {
                run("timeout 20 pw-cli destroy " + id + " >/dev/null 2>&1");
            }
            dir.reset();
        }

        // What the listing prints for the streams made here, sorted.
        static strings listed_names()
        {
            strings all = {"1200",
                           "Browser",
                           "Player",
                           "Twin",
                           "Violin",
                           "aplay",
                           "sox",
                           "flute player",
                           "say \"hi\"",
                           "Call: Bob's mates'",
                           "--help",
                           "two\\nlines",
                           "comp$(touch " + (*dir / "ran") + ")"};
            std::sort(all.begin(), all.end());
            return all;
        }

        // What bash offers for the first argument when it is empty: the options, and the
        // listed names as they are typed, but the one spelt like an option.
        static strings all_targets()
        {
            strings all = options;
            for (const auto &name : listed_names())
            {
                if (!is_option(name))
                {
                    all.push_back(typed(name));
                }
            }
            std::sort(all.begin(), all.end());
            return all;
        }

        // What bash offers after "--": every listed name as it is typed.
        static strings all_names()
        {
            strings all;
            for (const auto &name : listed_names())
            {
                all.push_back(typed(name));
            }
            std::sort(all.begin(), all.end());
            return all;
        }
    };

    struct completion_case
    {
        const char *what;
        strings words;   // after "tolvane"; the last is the one being completed
        strings offered; // sorted; "*" stands for every target, "**" for every name
    };

    TEST_F(Completion, OffersTheOptionsAndTheListedNamesOfPlaybackStreams)
    {
        const std::vector<completion_case> cases = {
            {"an empty word gets every target", {""}, {"*"}},
            {"a prefix narrows them", {"Vi"}, {"Violin"}},
            {"an escaped space is part of the prefix", {"flute\\ p"}, {typed("flute player")}},
            {"inside quotes a name is offered as it is", {"'flute p"}, {"flute player"}},
            {"two dashes start the long options", {"--"}, {"--help", "--list-targets", "--version"}},
            {"one dash starts every option", {"-"}, {"--help", "--list-targets", "--version", "-h"}},
            {"a number is a name like any other", {"12"}, {"1200"}},
            {"nothing matches", {"no-such-stream"}, {}},
            // pipewire-alsa's clients share the node.name "ALSA Playback".
            {"streams go by their listed names, not their node.name", {"ALSA"}, {}},
            {"an ALSA client by its listed name", {"ap"}, {"aplay"}},
            {"a colon and a single quote", {"Call"}, {typed("Call: Bob's mates'")}},
            // A name that ends in the quote gets the closing one too: readline adds none then.
            {"single quotes inside single quotes", {"'Call"}, {"Call: Bob'\\''s mates'\\'''"}},
            {"double quotes inside double quotes", {"\"say"}, {"say \\\"hi\\\"\""}},
            {"a control character as the listing escapes it", {"two"}, {typed("two\\nlines")}},
            {"the tool takes one argument only", {"Violin", ""}, {}},
            {"an option takes no word after it", {"--help", ""}, {}},
            {"after -- come the names alone, one spelt like an option too", {"--", ""}, {"**"}},
            {"after -- a name spelt like an option", {"--", "--h"}, {"--help"}},
            {"-- takes one word only", {"--", "Violin", ""}, {}},
        };
        for (bool with_library : {false, true})
        {
            if (with_library && !fs::exists(bash_completion_library))
            {
                ADD_FAILURE() << bash_completion_library
                              << " is missing: install the Debian package bash-completion";
                continue;
            }
            for (const auto &c : cases)
            {
                auto expected = c.offered == strings{"*"}    ? all_targets()
                                : c.offered == strings{"**"} ? all_names()
                                                             : c.offered;
                EXPECT_THAT(offered(c.words, with_library), ElementsAreArray(expected))
                    << c.what << (with_library ? ", with bash-completion loaded" : ", in a plain bash");
            }
        }
        EXPECT_FALSE(fs::exists(*dir / "ran")) << "completing ran a command held in a stream's name";
    }

    TEST_F(Completion, BashAndZshOfferWhatTheListingPrints)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("zsh", "zsh"));
        // The tool's own listing, line for line, is what both shells work from.
        auto listing = sorted_lines(output_of(shell_quoted(tool_path()) + " --list-targets"));
        ASSERT_THAT(listing, ElementsAreArray(listed_names()));
        EXPECT_THAT(from_bash("_tolvane_targets"), ElementsAreArray(listing));
        EXPECT_THAT(from_zsh("_tolvane_targets"), ElementsAreArray(listing));

        // For the first argument: the options, and every line but the one the tool would
        // take as an option. Unescaped: each shell quotes the names as it inserts them.
        strings expected = options;
        std::copy_if(listing.begin(), listing.end(), std::back_inserter(expected),
                     [](const std::string &name) { return !is_option(name); });
        std::sort(expected.begin(), expected.end());
        EXPECT_THAT(from_bash("_tolvane_candidates"), ElementsAreArray(expected));
        EXPECT_THAT(from_zsh("_tolvane_candidates"), ElementsAreArray(expected));

        EXPECT_FALSE(fs::exists(*dir / "ran")) << "completing ran a command held in a stream's name";
    }

    TEST_F(Completion, PutsAUniqueNameOnTheLineAsOneWordInBashAndZsh)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("zsh", "zsh"));
        ASSERT_TRUE(fs::exists(bash_completion_library))
            << bash_completion_library << " is missing: install the Debian package bash-completion";
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"tolvane Vio", "tolvane|Violin"},
            {"tolvane flute\\ p", "tolvane|flute player"},
            {"tolvane 'flute p", "tolvane|flute player"},
            {"tolvane comp\\$", "tolvane|comp$(touch " + (*dir / "ran") + ")"},
            {"tolvane --l", "tolvane|--list-targets"},
            {"tolvane --v", "tolvane|--version"},
            {"tolvane ap", "tolvane|aplay"},
            {"tolvane Call", "tolvane|Call: Bob's mates'"},
            {"tolvane Call:\\ B", "tolvane|Call: Bob's mates'"},
            {"tolvane 'Call", "tolvane|Call: Bob's mates'"},
            {"tolvane say", "tolvane|say \"hi\""},
            {"tolvane \"say", "tolvane|say \"hi\""},
            {"tolvane 'say", "tolvane|say \"hi\""},
            {"tolvane two", "tolvane|two\\nlines"},
            {"tolvane -- --h", "tolvane|--|--help"},
            {"tolvane Violin Vio", "tolvane|Violin|Vio"},
        };
        for (const std::string shell : {"bash", "zsh"})
        {
            for (const auto &[line, words] : cases)
            {
                EXPECT_EQ(completed_interactively(shell, line), words) << shell << " completing: " << line;
            }
        }
        EXPECT_FALSE(fs::exists(*dir / "ran")) << "completing ran a command held in a stream's name";
    }

    // A socket that takes connections and never answers: the daemon is there but hangs.
    class silent_socket
    {
        int m_fd = -1;

      public:
        explicit silent_socket(const std::string &path)
        {
            m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            EXPECT_EQ(listen(m_fd, 16), 0);
        }
        ~silent_socket() { close(m_fd); }
        silent_socket(const silent_socket &) = delete;
        silent_socket &operator=(const silent_socket &) = delete;
    };

    TEST_F(Completion, OffersNothingAndReturnsWhenNoDaemonAnswers)
    {
        // Without its timeout the completion would wait on the silent daemon for ever.
        const temporary_directory runtime("completion-no-daemon");
        const std::string environment =
            "env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR=" + shell_quoted(runtime.path()) +
            " DBUS_SESSION_BUS_ADDRESS=";
        for (const auto &words : std::vector<strings>{{""}, {"--"}, {"comp"}, {"--", ""}})
        {
            EXPECT_THAT(offered(words, false, environment), ElementsAreArray(strings{}))
                << "no daemon, completing '" << words.back() << "'";
        }
        {
            silent_socket hanging(runtime / "pipewire-0");
            EXPECT_THAT(offered({""}, false, environment), ElementsAreArray(strings{}))
                << "a daemon that never answers";
        }
    }
} // namespace
