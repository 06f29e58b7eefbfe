#pragma once

#include <deque>
#include <string>

// Cuts text at every separator, keeping empty pieces: "" gives one empty
// piece, "a,,b" three. Pieces is any sequence of strings with push_back.
template <typename Pieces = std::deque<std::string>>
Pieces splitText(const std::string& text, char separator)
{
    Pieces pieces;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Every path followed directly by suffix.
inline std::deque<std::string> withSuffix(const std::deque<std::string>& paths,
                                          const std::string& suffix)
{
    std::deque<std::string> full;
    for (const std::string& path : paths)
        full.push_back(path + suffix);
    return full;
}
