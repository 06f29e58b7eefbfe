/*
 * Gives the framework tests a throwaway directory and small helpers that write a file, read it
 * back and split it into lines.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fwtest {

// A fresh directory per test, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tamberFwXXXXXX").string();
        // mkdtemp fills in the X characters inside pattern itself and returns null on failure, in
        // which case path_ stays empty and the destructor removes nothing.
        char* made = mkdtemp(pattern.data());
        if (made != nullptr)
            path_ = made;
    }
    ~TempDir()
    {
        // Passing an error_code keeps a failed removal from being thrown out of the destructor.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Every regular file below the directory, relative, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path_))
            if (entry.is_regular_file())
                out.push_back(std::filesystem::relative(entry.path(), path_).string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A final newline does not add an empty line: "a" with or without one gives a single entry.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace fwtest
