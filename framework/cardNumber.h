#pragma once

// A card's number: chassis × 100 + slot. The connection manager's card ids,
// the slot lists of the option string, the numeric slots of resource strings
// and the stream ids all number cards so. It stands alone, since the stream
// id header, which hosts include, takes it too.

namespace cardNumber {

// Numbers per chassis: a slot is the last two decimal digits of a number.
constexpr int kPerChassis = 100;

template <typename T>
constexpr T of(T chassis, T slot)
{
    return chassis * kPerChassis + slot;
}

template <typename T>
constexpr T chassisOf(T number)
{
    return number / kPerChassis;
}

template <typename T>
constexpr T slotOf(T number)
{
    return number % kPerChassis;
}

} // namespace cardNumber
