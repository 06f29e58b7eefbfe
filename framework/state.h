#pragma once

#include "values/api.h"

// The base of a driver's state object. The framework sets `initialized` at
// the end of a successful Initialize and clears it in Close; every public
// operation that needs a connection checks it. The driver's own state adds
// its card list and leaves the flag alone.
class TAMBER_API State
{
public:
    State() = default;
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool initialized = false;
};
