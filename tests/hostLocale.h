#pragma once

// A host program that chose a locale of its own: a decimal comma and digits
// grouped by dots, as many European locales have, both for C++ streams
// (std::locale::global) and, where the build made one (TAMBER_TEST_LOCALES),
// for the whole C library (setlocale(LC_ALL, ...), as a desktop program does
// in a German session: printf, strtod and the time names follow it). Streams
// made while it is chosen take it. The library's own texts (wire text, file
// attributes, the call log) must not change with it; each case table runs
// with and without it.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <string>

namespace hostLocale {

struct CommaDecimal : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Chooses the comma locale for as long as it lives.
class Chosen
{
public:
    Chosen() : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaDecimal)))
    {
#ifdef TAMBER_TEST_LOCALES
        previousC_ = std::setlocale(LC_ALL, nullptr);
        const char* path = std::getenv("LOCPATH");
        if (path)
            previousPath_ = path;
        setenv("LOCPATH", TAMBER_TEST_LOCALES, 1);
        char real[8] = {};
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            ADD_FAILURE() << "the comma locale built in " TAMBER_TEST_LOCALES " cannot be chosen";
        else if (std::snprintf(real, sizeof real, "%.1f", 1.5) <= 0 || std::string(real) != "1,5")
            ADD_FAILURE() << "the C library writes 1.5 as " << real << " in the comma locale";
#endif
    }
    ~Chosen()
    {
#ifdef TAMBER_TEST_LOCALES
        std::setlocale(LC_ALL, previousC_.c_str());
        if (previousPath_)
            setenv("LOCPATH", previousPath_->c_str(), 1);
        else
            unsetenv("LOCPATH");
#endif
        std::locale::global(previous_);
    }
    Chosen(const Chosen&) = delete;
    Chosen& operator=(const Chosen&) = delete;

private:
    std::locale previous_;
    std::string previousC_;
    std::optional<std::string> previousPath_;
};

// Both ways a host may leave the locale: as the program started, and the
// comma locale chosen. Calls run(name) once each, the comma locale chosen
// during the second call.
template <class Run>
void bothLocales(Run run)
{
    run("the classic locale");
    Chosen chosen;
    run("a comma locale chosen by the host");
}

} // namespace hostLocale
