#include "streams.hpp"

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace test_support
{
    namespace
    {
        class tone_directory
        {
            std::string m_path;
            std::map<std::string, std::string> m_made;

          public:
            tone_directory()
            {
                std::string pattern = "/tmp/tolvane-tones-XXXXXX";
                std::vector<char> buffer(pattern.begin(), pattern.end());
                buffer.push_back('\0');
                if (!mkdtemp(buffer.data()))
                {
                    throw std::runtime_error("cannot make a directory for tones");
                }
                m_path = buffer.data();
            }
            ~tone_directory() { run("rm -rf '" + m_path + "'"); }

            tone_directory(const tone_directory &) = delete;
            tone_directory &operator=(const tone_directory &) = delete;

            std::string get(double hz, double seconds, int channels)
            {
                std::ostringstream name;
                name << m_path << "/" << hz << "hz-" << seconds << "s-" << channels << "ch.wav";
                auto [it, fresh] = m_made.emplace(name.str(), name.str());
                if (fresh)
                {
                    std::ostringstream command;
                    command << "sox -q -n -r 48000 -b 16 -c " << channels << " '" << it->second << "' synth "
                            << seconds << " sine " << hz << " vol 0.5";
                    if (run(command.str()).status != 0)
                    {
                        m_made.erase(it);
                        throw std::runtime_error("sox could not make " + name.str());
                    }
                }
                return it->second;
            }
        };
    } // namespace

    std::string tone_file(double hz, double seconds, int channels)
    {
        static tone_directory directory;
        return directory.get(hz, seconds, channels);
    }

    std::unique_ptr<child_process> play(const std::string &node_name, const std::string &application_name,
                                        const std::string &file, const std::string &more_properties)
    {
        const std::string properties = "{ node.name = \"" + node_name + "\" application.name = \"" +
                                       application_name + "\" " + more_properties + " }";
        return std::make_unique<child_process>(
            std::vector<std::string>{"pw-play", "--properties", properties, file});
    }
} // namespace test_support
