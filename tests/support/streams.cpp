#include "streams.hpp"

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "temporary_directory.hpp"

namespace test_support
{
    namespace
    {
        class tone_directory
        {
            temporary_directory m_directory{"tones"};
            std::map<std::string, std::string> m_made;

          public:
            std::string get(double hz, double seconds, int channels)
            {
                std::ostringstream name;
                name << m_directory.path() << "/" << hz << "hz-" << seconds << "s-" << channels << "ch.wav";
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
