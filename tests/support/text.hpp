#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support
{
    // The text without the newlines and spaces at its end, as a one-line answer of a command.
    inline std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        {
            text.pop_back();
        }
        return text;
    }

    // The text in single quotes for a POSIX shell, any single quote in it included.
    inline std::string shell_quoted(const std::string &text)
    {
        std::string out = "'";
        for (char c : text)
        {
            out += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
        }
        return out + "'";
    }

    // The whole content of a file; empty when it cannot be read.
    inline std::string read_file(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    // The lines of a text, without their newlines.
    inline std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
        {
            result.push_back(line);
        }
        return result;
    }

    // The lines of a text, sorted: for comparing listings whose order is not promised.
    inline std::vector<std::string> sorted_lines(const std::string &text)
    {
        auto result = lines(text);
        std::sort(result.begin(), result.end());
        return result;
    }

    // The bytes of a text that are control characters other than the line ends, as numbers.
    inline std::string controls_in(const std::string &text)
    {
        std::string found;
        for (const char c : text)
        {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n') || byte == 0x7f)
            {
                found += std::to_string(byte) + " ";
            }
        }
        return found;
    }
} // namespace test_support
