#pragma once

// A host program that chose a locale of its own for C++ streams
// (std::locale::global): a decimal comma and digits grouped by dots, as
// many European locales have. Streams made while it is chosen take it. The
// library's own texts (wire text, file attributes, the call log) must not
// change with it; each case table runs with and without it.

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
    }
    ~Chosen() { std::locale::global(previous_); }
    Chosen(const Chosen&) = delete;
    Chosen& operator=(const Chosen&) = delete;

private:
    std::locale previous_;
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
