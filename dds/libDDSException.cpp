/*
 * Turns the two kinds of a mismatch into names and hands the finished sentence to the base
 * exception.
 */
#include "dds/libDDSException.h"

#include "dds/libDDSTypes.h"

std::string configuration_type_to_str(ConfigurationType type)
{
    // Only the kinds that messages name; the others are all "Unknown".
    switch (type) {
    case ConfigurationTypeString:
        return "String";
    case ConfigurationTypeJson:
        return "JSON";
    case ConfigurationTypeError:
        return "Error";
    default:
        return "Unknown";
    }
}

// Two unnamed kinds read alike: expecting String and finding Bool gives "Expected String but got
// Unknown", so the found number is lost.
DDSTypeException::DDSTypeException(ConfigurationType expected, ConfigurationType found)
    : DDSException("Expected " + configuration_type_to_str(expected) + " but got " +
                   configuration_type_to_str(found))
{
}
