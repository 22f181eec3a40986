#pragma once
// Expected texts are written with "\n" between lines; the settings file has the platform's.

#include <string>

#include "core/file_save.hpp"

namespace marrowbeck::test {

inline std::string platform_lines(const std::string &text)
{
    std::string lines;
    for (const char c : text) {
        if (c == '\n')
            lines += text_line_break;
        else
            lines += c;
    }
    return lines;
}

} // namespace marrowbeck::test
