// The shell completion against the private session: after `tolvane ` it offers
// --list-targets and the node.name of every application playback stream the listing would
// show, escaped as they must be typed, and nothing when no daemon answers. The bash function
// runs as bash calls it for <TAB>; then bash and zsh run interactively in a terminal and
// complete a line for real.
#include <algorithm>
#include <cctype>
#include <cstdio>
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
                std::string{"._/-"}.find(c) == std::string::npos)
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

    // The candidates each shell's helper reads from the session, one per line.
    strings bash_candidates()
    {
        return sorted_lines(
            output_of("bash --norc --noprofile -c " +
                      shell_quoted("source " + shell_quoted(completion_file) + "; _tolvane_candidates")));
    }
    strings zsh_candidates()
    {
        return sorted_lines(output_of(
            "zsh -f -c " + shell_quoted("autoload -Uz compinit && compinit -u -D && source " +
                                        shell_quoted(zsh_completion_file) + " && _tolvane_candidates")));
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
        static inline std::unique_ptr<child_process> player;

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
            const std::string playback = "media.class=Stream/Output/Audio ";
            const strings nodes = {
                playback + "node.name=comp-violin application.name=Violin",
                playback + "node.name=\"comp flute two\" application.process.binary=flute",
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
            player = play("comp-player", "Player", tone_file(440, 60));
            ASSERT_TRUE(wait_until(
                [&]
                {
                    auto ids = sorted_lines(label_ids());
                    auto listed = dumped(".[] | .info.props[\"node.name\"]? // empty");
                    return ids.size() == nodes.size() && listed.find("comp-player\n") != std::string::npos;
                }))
                << "the daemon does not show the nodes made for the test";
        }

        static void TearDownTestSuite()
        {
            player.reset();
            for (const auto &id : sorted_lines(label_ids()))
            {
                run("timeout 20 pw-cli destroy " + id + " >/dev/null 2>&1");
            }
            dir.reset();
        }

        static strings all_targets()
        {
            strings all = {"--list-targets",        "1200",
                           "comp-player",           "comp-twin",
                           "comp-violin",           typed("comp flute two"),
                           typed("Chromium input"), typed("comp$(touch " + (*dir / "ran") + ")")};
            std::sort(all.begin(), all.end());
            return all;
        }
    };

    struct completion_case
    {
        const char *what;
        strings words;   // after "tolvane"; the last is the one being completed
        strings offered; // sorted; "*" stands for every target
    };

    TEST_F(Completion, OffersTheListingOptionAndTheNodeNamesOfPlaybackStreams)
    {
        const std::vector<completion_case> cases = {
            {"an empty word gets every target", {""}, {"*"}},
            {"a prefix narrows them", {"comp-t"}, {"comp-twin"}},
            {"an escaped space is part of the prefix", {"comp\\ f"}, {typed("comp flute two")}},
            {"inside quotes a name is offered as it is", {"'comp f"}, {"comp flute two"}},
            {"a dash starts the option", {"--"}, {"--list-targets"}},
            {"a number is a name like any other", {"12"}, {"1200"}},
            {"nothing matches", {"no-such-stream"}, {}},
            {"the tool takes one argument only", {"comp-violin", ""}, {}},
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
                auto expected = c.offered == strings{"*"} ? all_targets() : c.offered;
                EXPECT_THAT(offered(c.words, with_library), ElementsAreArray(expected))
                    << c.what << (with_library ? ", with bash-completion loaded" : ", in a plain bash");
            }
        }
        EXPECT_FALSE(fs::exists(*dir / "ran")) << "completing ran a command held in a stream's name";
    }

    TEST_F(Completion, ZshOffersWhatBashOffers)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("zsh", "zsh"));
        auto from_bash = bash_candidates();
        // Unescaped: each shell quotes the names as it inserts them.
        strings expected = {"--list-targets",
                            "1200",
                            "comp flute two",
                            "comp-player",
                            "comp-twin",
                            "comp-violin",
                            "comp$(touch " + (*dir / "ran") + ")",
                            "Chromium input"};
        std::sort(expected.begin(), expected.end());
        EXPECT_THAT(from_bash, ElementsAreArray(expected));
        EXPECT_THAT(zsh_candidates(), ElementsAreArray(expected));

        EXPECT_FALSE(fs::exists(*dir / "ran")) << "completing ran a command held in a stream's name";
    }

    TEST_F(Completion, PutsAUniqueNameOnTheLineAsOneWordInBashAndZsh)
    {
        ASSERT_NO_FATAL_FAILURE(require_program("zsh", "zsh"));
        ASSERT_TRUE(fs::exists(bash_completion_library))
            << bash_completion_library << " is missing: install the Debian package bash-completion";
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"tolvane comp-vi", "tolvane|comp-violin"},
            {"tolvane comp\\ f", "tolvane|comp flute two"},
            {"tolvane 'comp f", "tolvane|comp flute two"},
            {"tolvane comp\\$", "tolvane|comp$(touch " + (*dir / "ran") + ")"},
            {"tolvane --l", "tolvane|--list-targets"},
            {"tolvane comp-violin comp-vi", "tolvane|comp-violin|comp-vi"},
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
        for (const auto &words : std::vector<strings>{{""}, {"--"}, {"comp"}})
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
